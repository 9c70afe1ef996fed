// Site client benchmarks, each against a reference measured in the same run:
//   1. FetchAllTracks of 10,000 tracks in pages of 100 from the demo site, against the
//      curl command fetching the same 100 URLs in one process over kept-alive connections
//      (goal: time ratio at most 1.2).
//   2. Decoding one large page (10,000 tracks) from a body as it streams in, against
//      nlohmann's DOM parse of the same text held in memory.
// The demo site binary is taken from this binary's folder; when it is missing, an
// in-process test site serves equivalent pages (and the output says so).
// Exit status 1 when a goal fails.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/decode.hpp"
#include "api/transport.hpp"
#include "bench/demo_site_process.hpp"
#include "bench/measure.hpp"
#include "core/context.hpp"
#include "core/json.hpp"
#include "tests/support/test_site.hpp"

using namespace onyx;
using namespace onyx::bench;

namespace {

constexpr int kTracks = 10000;
constexpr int kPageSize = 100;
constexpr int kPages = kTracks / kPageSize;
constexpr int kRounds = 15;
constexpr double kGoal = 1.2;

// Pages shaped like the demo site's, for when its binary is not there.
void ServeEquivalentPages(support::TestSite& site) {
  for (int p = 1; p <= kPages; ++p) {
    api::TracksPage page;
    page.Total = kTracks;
    page.Page = p;
    page.HasMore = p < kPages;
    for (int i = 0; i < kPageSize; ++i) {
      int n = (p - 1) * kPageSize + i;
      api::Track t{.ID = "t" + std::to_string(n),
                   .Title = "Lied Nummer " + std::to_string(n) + " über die Straße",
                   .Slug = "lied-" + std::to_string(n),
                   .Lyrics = "Zeile eins\nZeile zwei\nZeile drei",
                   .CategoryName = "Kategorie",
                   .CategorySlug = "kategorie",
                   .HasCover = n % 3 == 0,
                   .Duration = 180 + n % 120,
                   .DownloadCount = n,
                   .PlayCount = n * 3,
                   .LikeCount = n % 50};
      page.Tracks.push_back(t);
    }
    auto r = support::Reply::JSON(json::EncodeCompact(page).value());
    r.gzip = true;
    site.On("GET", "/api/tracks?sort=newest&page=" + std::to_string(p), r);
  }
}

// The whole curl command, one process, every URL in turn over its kept-alive connection.
bool RunCurl(const std::vector<std::string>& urls) {
  std::vector<std::string> args = {"--silent",
                                   "--show-error",
                                   "--fail",
                                   "--noproxy",
                                   "*",
                                   "--compressed",
                                   "--http1.1",
                                   "-H",
                                   "Accept: application/json",
                                   "-A",
                                   "OnyxPlayer-bench"};
  for (const auto& u : urls) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(u);
  }
  return bench::RunToEnd("curl", args);
}

}  // namespace

int main() {
  bool ok = true;
  bench::DemoSiteProcess demo;
  std::unique_ptr<support::TestSite> fallback;
  std::string base;
  const auto bin = DemoSiteBeside();
  if (demo.Start(bin,
                 {"--tracks", std::to_string(kTracks), "--page-size", std::to_string(kPageSize)})) {
    base = demo.URL();
    std::printf("site: onyx-demo-site --tracks %d --page-size %d at %s\n", kTracks, kPageSize,
                base.c_str());
  } else {
    fallback = std::make_unique<support::TestSite>();
    ServeEquivalentPages(*fallback);
    base = fallback->URL();
    std::printf("site: %s missing; in-process test site with equivalent pages at %s\n", bin.c_str(),
                base.c_str());
  }

  auto client = api::Client::New(base, "OnyxPlayer-bench");
  if (!client) {
    std::printf("client: %s\n", client.error().Message().c_str());
    return 1;
  }
  auto ctx = core::Context::Background();
  auto warm = (*client)->FetchAllTracks(ctx);
  if (!warm || warm->size() != kTracks) {
    std::printf("FetchAllTracks: %s\n",
                warm ? ("got " + std::to_string(warm->size()) + " tracks").c_str()
                     : warm.error().Message().c_str());
    return 1;
  }
  std::vector<std::string> urls;
  for (int p = 1; p <= kPages; ++p)
    urls.push_back(base + "/api/tracks?sort=newest&page=" + std::to_string(p));
  if (!RunCurl(urls)) {
    std::printf("curl command failed\n");
    return 1;
  }

  // 1. Paging: alternate the two so drift hits both alike.
  std::vector<double> ours, theirs;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    auto got = (*client)->FetchAllTracks(ctx);
    ours.push_back(Seconds(Clock::now() - t0));
    if (!got || got->size() != kTracks) ok = false;
    t0 = Clock::now();
    if (!RunCurl(urls)) ok = false;
    theirs.push_back(Seconds(Clock::now() - t0));
  }
  // The same requests through the transport alone, bodies read and dropped: the share of
  // the time that is not decoding.
  std::vector<double> raw;
  if (auto tr = api::Transport::Create({})) {
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = Clock::now();
      for (const auto& u : urls) {
        api::HTTPRequest req{.URL = u,
                             .UserAgent = "OnyxPlayer-bench",
                             .Headers = {"Accept: application/json"},
                             .Gzip = true};
        auto resp = (*tr)->Do(ctx, req);
        if (!resp) {
          ok = false;
          break;
        }
        char buf[64 * 1024];
        for (;;) {
          auto n = (*resp)->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
        }
      }
      raw.push_back(Seconds(Clock::now() - t0));
    }
  }
  // On a busy machine the fastest round of each is the steadiest figure; medians follow.
  double ratio = Min(ours) / Min(theirs);
  std::printf("%d rounds each, fastest / median:\n", kRounds);
  std::printf("  FetchAllTracks, %d tracks in %d pages: %6.1f / %6.1f ms\n", kTracks, kPages,
              Min(ours) * 1e3, Median(ours) * 1e3);
  std::printf("  curl command, same %d URLs:          %6.1f / %6.1f ms\n", kPages,
              Min(theirs) * 1e3, Median(theirs) * 1e3);
  if (!raw.empty())
    std::printf("  transport alone, bodies dropped:      %6.1f / %6.1f ms\n", Min(raw) * 1e3,
                Median(raw) * 1e3);
  std::printf("ratio FetchAllTracks / curl: %.2f (medians %.2f; goal <= %.1f) %s\n", ratio,
              Median(ours) / Median(theirs), kGoal, ratio <= kGoal ? "ok" : "FAILED");
  if (ratio > kGoal) ok = false;

  // 2. Decoding one large page.
  api::TracksPage big;
  big.Tracks = *warm;
  big.Total = kTracks;
  big.Page = 1;
  const std::string text = json::EncodeCompact(big).value();
  std::vector<double> dec, dom;
  for (int r = 0; r < kRounds; ++r) {
    size_t pos = 0;
    api::ReadFn read = [&](char* buf, size_t n) -> core::Result<size_t> {
      size_t k = std::min(n, text.size() - pos);
      std::memcpy(buf, text.data() + pos, k);
      pos += k;
      return k;
    };
    api::TracksPage p;
    auto t0 = Clock::now();
    auto st = api::DecodeFirstValue(read, p);
    dec.push_back(Seconds(Clock::now() - t0));
    if (!st || p.Tracks.size() != kTracks) ok = false;
    t0 = Clock::now();
    auto v = json::Value::parse(text);
    dom.push_back(Seconds(Clock::now() - t0));
    if (v.size() != 4) ok = false;
  }
  double mb = static_cast<double>(text.size()) / (1 << 20);
  double d = Min(dec), r = Min(dom);
  std::printf("decode one page of %d tracks (%.1f MiB): %.1f ms, %.0f MiB/s, %.0f tracks/ms\n",
              kTracks, mb, d * 1e3, mb / d, kTracks / (d * 1e3));
  std::printf(
      "nlohmann DOM parse of the same text:     %.1f ms, %.0f MiB/s; ratio decode / DOM %.2f\n",
      r * 1e3, mb / r, d / r);
  return ok ? 0 : 1;
}
