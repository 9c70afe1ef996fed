// Tests of the real onyx-demo-site binary: started as a process, asked over HTTP on
// 127.0.0.1, stopped by signal.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include "http_bits.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/inflate.hpp"

namespace onyx::demo {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Sanitizer builds on a busy two-core machine start slowly: wait generously.
constexpr std::chrono::milliseconds kWait = 60s;

// --- the process ---------------------------------------------------------------------------

// The demo site started with args; its standard error goes to a file, since a verbose site
// writes more there than a pipe holds.
class SiteProcess {
 public:
  // The error file is named after the process id and a counter, so no two sites share a file. If
  // starting fails, process_ stays empty and Started returns false.
  explicit SiteProcess(std::vector<std::string> args) {
    errPath_ =
        std::filesystem::temp_directory_path() /
        ("onyx-demo-site-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".err");
    auto p = support::ChildProcess::Start(ONYX_DEMO_SITE_BIN, args, {.errorFile = errPath_});
    if (p) process_ = std::move(*p);
  }

  // The error_code overload of remove does not throw, so a missing file cannot make the destructor
  // fail.
  ~SiteProcess() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove(errPath_, ec);
  }

  // Reads the announced base URL; false when the process ended or stayed silent.
  bool Started() {
    if (!process_) return false;
    url_ = process_->Line(kWait);
    if (!url_.starts_with("http://127.0.0.1:")) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(17)));
    return true;
  }

  // Sends sig and waits for the exit code.
  int Stop(int sig) { return process_->Signal(sig, kWait); }
  // For a site expected to end by itself, such as after bad arguments; returns its exit code.
  int Exit() { return process_->Exit(kWait); }
  // Everything written to standard output after the URL line (read once the process ended).
  std::string RestOfStdout() { return process_->Rest(kWait); }
  // Reads the whole file anew on each call, so it works while the site runs and again after it
  // stopped.
  std::string Stderr() const {
    std::ifstream in(errPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const std::string& URL() const { return url_; }
  std::uint16_t Port() const { return port_; }

 private:
  // Shared by all SiteProcess objects in this test binary.
  static inline int counter_ = 0;
  std::unique_ptr<support::ChildProcess> process_;
  std::filesystem::path errPath_;
  std::string url_;
  std::uint16_t port_ = 0;
};

// --- asking it ------------------------------------------------------------------------------

using net::testing::RawConn;
using Reply = net::testing::RawResponse;

// Each call opens a fresh connection.
Reply Get(std::uint16_t port, std::string_view target, std::string_view headers = "") {
  return RawConn(port).Ask("GET", target, headers);
}

using test::Inflate;

// Reads a little-endian unsigned value of up to 4 bytes starting at at: bytes 0x22 0x56 0x00 0x00
// give 0x5622 = 22050.
std::uint32_t LE(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(s[at + k]);
  return v;
}

std::string PageTarget(int page) { return "/api/tracks?sort=newest&page=" + std::to_string(page); }

// EXPECT rather than ASSERT, because ASSERT cannot return from a function that yields a value; a
// wrong status is still reported.
Json Page(std::uint16_t port, int page) {
  Reply r = Get(port, PageTarget(page), "Accept: application/json\r\n");
  EXPECT_EQ(r.status, 200);
  return Json::parse(r.body);
}

// Declares name in the caller's scope. If no URL was announced, it ends the test with the site's
// standard error in the message.
#define START_SITE(name, ...)    \
  SiteProcess name(__VA_ARGS__); \
  ASSERT_TRUE(name.Started()) << name.Stderr()

// --- the catalogue ---------------------------------------------------------------------------

TEST(DemoSiteProcess, PagesThroughTheWholeCatalogue) {
  // Port 0 leaves the port choice to the site; Started reads the one it announces.
  START_SITE(site, {"--port", "0", "--tracks", "500"});
  std::set<std::string> ids;
  int page = 1;
  // Twenty pages bound the loop. The size check comes after the break, so only non-final pages
  // must hold 50 tracks.
  for (; page <= 20; ++page) {
    Reply r = Get(site.Port(), PageTarget(page), "Accept: application/json\r\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type").value_or(""), "application/json");
    // No Accept-Encoding was sent, so the body must come uncompressed.
    EXPECT_EQ(r.Header("content-encoding").value_or(""), "");
    Json doc = Json::parse(r.body);
    EXPECT_EQ(doc["total"], 500);
    EXPECT_EQ(doc["page"], page);
    for (const auto& t : doc["tracks"]) ids.insert(t["id"].get<std::string>());
    if (!doc["hasMore"].get<bool>()) break;
    EXPECT_EQ(doc["tracks"].size(), 50u);
  }
  // 500 tracks at 50 per page end on page 10, and 500 distinct ids show that the pages neither
  // overlap nor skip tracks.
  EXPECT_EQ(page, 10);
  EXPECT_EQ(ids.size(), 500u);
  // Page 11 lies past the end: an empty list, not an error.
  Json past = Page(site.Port(), 11);
  EXPECT_TRUE(past["tracks"].empty());
  EXPECT_FALSE(past["hasMore"].get<bool>());
  EXPECT_EQ(site.Stop(SIGTERM), 0);
  EXPECT_EQ(site.RestOfStdout(), "");  // the URL is the only line
}

TEST(DemoSiteProcess, PageSizeAndGzipWhenAccepted) {
  START_SITE(site, {"--tracks", "30", "--page-size", "7"});
  Reply plain = Get(site.Port(), PageTarget(1));
  Reply gz = Get(site.Port(), PageTarget(1), "Accept-Encoding: gzip\r\n");
  // q=0 declines gzip, so this reply must match the plain one byte for byte.
  Reply refused = Get(site.Port(), PageTarget(1), "Accept-Encoding: gzip;q=0, identity\r\n");
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("content-encoding").value_or(""), "gzip");
  EXPECT_EQ(gz.Header("vary").value_or(""), "Accept-Encoding");
  EXPECT_EQ(Inflate(gz.body), plain.body);
  EXPECT_EQ(refused.Header("content-encoding").value_or(""), "");
  EXPECT_EQ(refused.body, plain.body);
  // 30 tracks at 7 per page: four full pages and a fifth with 2.
  EXPECT_EQ(Json::parse(plain.body)["tracks"].size(), 7u);
  EXPECT_EQ(Page(site.Port(), 5)["tracks"].size(), 2u);

  // HEAD without Accept-Encoding reports the length of the plain body and sends none.
  Reply head = RawConn(site.Port()).Ask("HEAD", PageTarget(1));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length").value_or(""), std::to_string(plain.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST(DemoSiteProcess, RefusesBadListRequests) {
  START_SITE(site, {"--tracks", "5"});
  // Page must be a positive whole number and sort=oldest is refused; a POST gets 405, and an
  // unknown path 404.
  struct Case {
    std::string Verb, Target;
    int Status;
  } cases[] = {
      {"GET", "/api/tracks?sort=oldest&page=1", 400},
      {"GET", "/api/tracks?sort=newest&page=0", 400},
      {"GET", "/api/tracks?sort=newest&page=-1", 400},
      {"GET", "/api/tracks?sort=newest&page=abc", 400},
      {"GET", "/api/tracks?sort=newest&page=1.5", 400},
      {"POST", "/api/tracks?sort=newest&page=1", 405},
      {"GET", "/api/nothing", 404},
      {"GET", "/api/tracks?page=1", 200},  // sort may be left out
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE names the target in any failure message.
    SCOPED_TRACE(c.Target);
    EXPECT_EQ(RawConn(site.Port()).Ask(c.Verb, c.Target).status, c.Status);
  }
}

// --- audio -----------------------------------------------------------------------------------

TEST(DemoSiteProcess, AudioIsAWavWithByteRanges) {
  // --audio-seconds 2 makes track 0 exactly two seconds long, since index 0 gets no extra length.
  START_SITE(site, {"--tracks", "4", "--audio-seconds", "2"});
  Json tracks = Page(site.Port(), 1)["tracks"];
  const std::string id = tracks[0]["id"];
  Reply full = Get(site.Port(), "/api/stream/" + id);
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.Header("content-type").value_or(""), "audio/wav");
  EXPECT_EQ(full.Header("accept-ranges").value_or(""), "bytes");
  const std::string& w = full.body;
  ASSERT_EQ(full.Header("content-length").value_or(""), std::to_string(w.size()));
  ASSERT_GT(w.size(), 44u);
  // Standard WAV header offsets: 20 format 1 (PCM), 22 one channel, 24 sample rate, 34 bits per
  // sample, and 40 data size, which must equal everything after the 44-byte header.
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(LE(w, 20, 2), 1u);
  EXPECT_EQ(LE(w, 22, 2), 1u);
  EXPECT_EQ(LE(w, 24, 4), 22050u);
  EXPECT_EQ(LE(w, 34, 2), 16u);
  EXPECT_EQ(LE(w, 40, 4), w.size() - 44);
  EXPECT_EQ(w.size(), 44u + 2 * 22050 * 2);  // track 0 plays exactly --audio-seconds
  // The listed duration agrees with the stream length.
  EXPECT_EQ(tracks[0]["duration"], 2);

  const std::uint64_t size = w.size();
  const std::string total = "/" + std::to_string(size);
  // Each case gives the Range header, status, Content-Range and the slice the body must equal.
  // "-10" means the last ten bytes, and a start at the size itself cannot be satisfied (416). A
  // reversed range such as "5-2" is ignored, so the whole body comes with 200.
  struct Case {
    std::string Range;
    int Status;
    std::string ContentRange;
    std::uint64_t First, Length;
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99" + total, 0, 100},
      {"bytes=100-", 206, "bytes 100-" + std::to_string(size - 1) + total, 100, size - 100},
      {"bytes=-10", 206,
       "bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) + total, size - 10,
       10},
      {"bytes=40-47", 206, "bytes 40-47" + total, 40, 8},  // across the end of the header
      {"bytes=" + std::to_string(size) + "-", 416, "bytes */" + std::to_string(size), 0, 0},
      {"bytes=5-2", 200, "", 0, size},  // invalid, so ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Range);
    Reply r = Get(site.Port(), "/api/stream/" + id, "Range: " + c.Range + "\r\n");
    EXPECT_EQ(r.status, c.Status);
    EXPECT_EQ(r.Header("content-range").value_or(""), c.ContentRange);
    // A 416 reply carries no part of the file, so only status and Content-Range are checked.
    if (c.Status != 416) {
      EXPECT_EQ(r.body, w.substr(c.First, c.Length));
      EXPECT_EQ(r.Header("content-length").value_or(""), std::to_string(c.Length));
    }
  }

  // Two ranges: one multipart reply with both.
  Reply two = Get(site.Port(), "/api/stream/" + id, "Range: bytes=0-1,4-5\r\n");
  // The second part's header must be followed by a blank line and exactly bytes 4 and 5 of the
  // file.
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(
      two.Header("content-type").value_or("").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(two.body.find("Content-Range: bytes 4-5" + total + "\r\n\r\n" + w.substr(4, 2)),
            std::string::npos);

  // HTTP defines ranges for GET only: HEAD describes the whole body.
  Reply head = RawConn(site.Port()).Ask("HEAD", "/api/stream/" + id, "Range: bytes=0-99\r\n");
  EXPECT_EQ(head.status, 200);
  // The length is the full file size despite the Range header.
  EXPECT_EQ(head.Header("content-length").value_or(""), std::to_string(size));
  EXPECT_EQ(head.body, "");

  Reply other = Get(site.Port(), "/api/stream/" + tracks[1]["id"].get<std::string>());
  ASSERT_EQ(other.status, 200);
  // Track 1 has another base tone (247 Hz instead of 220), so its samples after the header must
  // differ.
  EXPECT_NE(other.body.substr(44, 4000), w.substr(44, 4000));  // a different tone

  // Includes the empty id and one with a slash; each answers 404.
  for (std::string bad : {"nosuchtrack", "ABC", "", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Get(site.Port(), "/api/stream/" + bad).status, 404);
  }
  EXPECT_EQ(RawConn(site.Port()).Ask("POST", "/api/stream/" + id, "", "").status, 405);
}

// --- covers ----------------------------------------------------------------------------------

TEST(DemoSiteProcess, CoversArePngsOnlyForTracksWithCovers) {
  // Among 20 tracks, indexes 8 and 17 lack covers, so both branches below run.
  START_SITE(site, {"--tracks", "20"});
  int with = 0, without = 0;
  const Json tracks = Page(site.Port(), 1)["tracks"];
  for (const auto& t : tracks) {
    Reply r = Get(site.Port(), "/api/cover/" + t["id"].get<std::string>());
    if (t["hasCover"].get<bool>()) {
      ++with;
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("content-type").value_or(""), "image/png");
      // The eight-byte PNG signature, then IHDR at offset 12, after the first chunk's 4-byte
      // length.
      EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      EXPECT_EQ(r.body.substr(12, 4), "IHDR");
      EXPECT_EQ(r.Header("content-length").value_or(""), std::to_string(r.body.size()));
    } else {
      ++without;
      EXPECT_EQ(r.status, 404);
    }
  }
  EXPECT_GT(with, 0);
  EXPECT_GT(without, 0);
  EXPECT_EQ(Get(site.Port(), "/api/cover/nosuchtrack").status, 404);
}

// --- plays -----------------------------------------------------------------------------------

TEST(DemoSiteProcess, CountsPlays) {
  // With every 7th track uncounted, index 0 counts and index 6 does not.
  START_SITE(site, {"--tracks", "20", "--uncounted-every", "7"});
  Json tracks = Page(site.Port(), 1)["tracks"];
  const std::string counted = tracks[0]["id"], uncounted = tracks[6]["id"];
  const auto before = tracks[0]["playCount"].get<std::int64_t>();
  auto post = [&](const std::string& id) {
    return RawConn(site.Port()).Ask("POST", "/api/tracks/" + id + "/play", "", "");
  };
  for (int k = 0; k < 2; ++k) {
    Reply r = post(counted);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type").value_or(""), "application/json");
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"ok":true,"counted":true})"));
  }
  Reply r = post(uncounted);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"ok":true,"counted":false})"));
  // An unknown id gets 404, and a GET on the play route 405.
  EXPECT_EQ(post("nosuchtrack").status, 404);
  EXPECT_EQ(Get(site.Port(), "/api/tracks/" + counted + "/play").status, 405);

  // Three reports received and two counted; the uncounted track has a tally entry with zero
  // counted.
  Json stats = Json::parse(Get(site.Port(), "/demo/stats").body);
  EXPECT_EQ(stats["received"], 3);
  EXPECT_EQ(stats["counted"], 2);
  EXPECT_EQ(stats["tracks"][counted]["counted"], 2);
  EXPECT_EQ(stats["tracks"][uncounted]["received"], 1);
  EXPECT_EQ(stats["tracks"][uncounted]["counted"], 0);
  // Page 1 is rendered anew after the counted plays and shows exactly two more.
  EXPECT_EQ(Page(site.Port(), 1)["tracks"][0]["playCount"], before + 2);
}

// --- the large track and clients that misbehave -------------------------------------------------

TEST(DemoSiteProcess, BigTrackStreamsAndADepartingClientHarmsNothing) {
  // Three generated tracks plus the 16 MiB big track, listed last.
  START_SITE(site, {"--tracks", "3", "--big-mb", "16"});
  Json tracks = Page(site.Port(), 1)["tracks"];
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[3]["id"], "bigtrack");
  // The WAV file is exactly 16 MiB, header included.
  const std::uint64_t size = 16u << 20;

  Reply head = RawConn(site.Port()).Ask("HEAD", "/api/stream/bigtrack");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length").value_or(""), std::to_string(size));
  Reply tail = Get(site.Port(), "/api/stream/bigtrack", "Range: bytes=-10\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body.size(), 10u);

  // Clients that leave in the middle of the body, politely and abruptly.
  for (int k = 0; k < 4; ++k) {
    // Every client leaves after 100,000 bytes: odd rounds reset the connection, the others drop c
    // at the end of the round.
    RawConn c(site.Port());
    c.Send(net::testing::Request("GET", "/api/stream/bigtrack", "127.0.0.1"));
    EXPECT_EQ(c.ReadExactly(100'000).size(), 100'000u);
    if (k % 2 == 1) c.Reset();
  }
  // The full stream must still be intact afterwards: its data size field is 44 less than the file,
  // and its end equals the earlier suffix range.
  Reply whole = Get(site.Port(), "/api/stream/bigtrack");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), size);
  EXPECT_EQ(LE(whole.body, 40, 4), size - 44);
  EXPECT_EQ(whole.body.substr(size - 10), tail.body);
  EXPECT_EQ(site.Stop(SIGTERM), 0);
}

TEST(DemoSiteProcess, KeepsConnectionsAlive) {
  START_SITE(site, {"--tracks", "10"});
  // All requests below share this one connection.
  RawConn c(site.Port());
  const std::string id = Json::parse(c.Ask("GET", PageTarget(1)).body)["tracks"][0]["id"];
  Reply a = c.Ask("GET", "/api/stream/" + id, "Range: bytes=0-3\r\n");
  Reply b = c.Ask("HEAD", "/api/cover/" + id);
  Reply p = c.Ask("POST", "/api/tracks/" + id + "/play", "", "");
  Reply n = c.Ask("GET", "/api/stream/nosuchtrack");
  EXPECT_EQ(a.body, "RIFF");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(n.status, 404);
  // Even a 404 leaves the connection open.
  EXPECT_TRUE(n.KeepAlive());
  // The site counts connections, not requests: one more only for a new connection.
  auto accepted = [](const Reply& r) { return Json::parse(r.body)["accepted"].get<int>(); };
  // Asking on c does not change the count, while a new connection raises it by one; asking again
  // on c shows that same new count.
  const int once = accepted(c.Ask("GET", "/demo/connections"));
  EXPECT_EQ(accepted(Get(site.Port(), "/demo/connections")), once + 1);
  EXPECT_EQ(accepted(c.Ask("GET", "/demo/connections")), once + 1);
  // Connection: close makes the site close c after answering.
  Reply last = c.Ask("GET", PageTarget(2), "Connection: close\r\n");
  EXPECT_EQ(last.status, 200);
  EXPECT_TRUE(c.WaitClosed(kWait));
}

TEST(DemoSiteProcess, HostileRequestsGetAnErrorAndTheSiteGoesOn) {
  START_SITE(site, {"--tracks", "5"});
  // Each malformed request gets its own connection, must be answered with the given status, and is
  // then closed by the site.
  struct Case {
    std::string Name, Bytes;
    int Status;
  } cases[] = {
      {"garbage", "THIS IS NOT HTTP\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"huge header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40'000, 'a') + "\r\n\r\n", 431},
      {"huge body",
       "POST /api/tracks/abc/play HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", 413},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RawConn conn(site.Port());
    conn.Send(c.Bytes);
    // With no reply at all, the default Reply fails the status comparison.
    Reply r = conn.Read().value_or(Reply{});
    EXPECT_EQ(r.status, c.Status);
    EXPECT_TRUE(conn.WaitClosed(kWait));
  }
  {
    // A body announced but never sent, then the client leaves.
    RawConn conn(site.Port());
    // Announces 50 body bytes, sends 3, then resets.
    conn.Send("POST /api/tracks/abc/play HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nabc");
    conn.Reset();
  }
  // The site still serves afterwards.
  EXPECT_EQ(Get(site.Port(), PageTarget(1)).status, 200);
  EXPECT_EQ(site.Stop(SIGTERM), 0);
}

// --- stopping -----------------------------------------------------------------------------------

TEST(DemoSiteProcess, StopsCleanlyOnSignalsWithConnectionsOpen) {
  // SIGTERM and SIGINT must each end the site with exit code 0 while three connections stay open.
  // One is idle after a kept-alive request, one stalls mid-stream on a 32 MiB body, and one never
  // sends anything.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    START_SITE(site, {"--tracks", "3", "--big-mb", "32"});
    RawConn idle(site.Port());
    EXPECT_EQ(idle.Ask("GET", PageTarget(1)).status, 200);  // then stays open
    RawConn stalled(site.Port());
    stalled.Send(net::testing::Request("GET", "/api/stream/bigtrack", "127.0.0.1"));
    EXPECT_EQ(stalled.ReadExactly(1000).size(), 1000u);  // and reads no further
    RawConn silent(site.Port());                         // connected, never asks anything
    EXPECT_EQ(site.Stop(sig), 0);
    // The site closes the idle connection when stopping.
    EXPECT_TRUE(idle.WaitClosed(kWait));
  }
}

// --- options -------------------------------------------------------------------------------------

TEST(DemoSiteProcess, LatencyDelaysApiAnswers) {
  START_SITE(site, {"--tracks", "3", "--latency-ms", "400"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(site.Port(), PageTarget(1)).status, 200);
  // The reply takes at least the configured 400 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(DemoSiteProcess, FailEveryAnswers503) {
  START_SITE(site, {"--tracks", "3", "--fail-every", "3"});
  std::vector<int> got;
  for (int k = 0; k < 6; ++k) got.push_back(Get(site.Port(), PageTarget(1)).status);
  // Every third /api/ request fails with 503, counting from the first: requests 3 and 6.
  EXPECT_EQ(got, (std::vector<int>{200, 200, 503, 200, 200, 503}));
  EXPECT_EQ(Get(site.Port(), "/demo/stats").status, 200);  // not an /api/ request
}

TEST(DemoSiteProcess, TrackPageNamesTheTrackOfAnEscapedSlug) {
  START_SITE(site, {"--tracks", "10"});
  const Json tracks = Page(site.Port(), 1)["tracks"];
  for (const auto& t : tracks) {
    const std::string slug = t["slug"];
    std::string escaped;
    // Letters, digits, '-', '_' and '/' stay as they are; every other byte, each byte of an umlaut
    // included, becomes %XX. A blank becomes %20 and ü becomes %C3%BC, while slashes stay in the
    // path.
    for (unsigned char ch : slug) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '/') {
        escaped.push_back(static_cast<char>(ch));
      } else {
        // Three characters plus the terminating NUL.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        escaped += buf;
      }
    }
    SCOPED_TRACE(slug);
    Reply r = Get(site.Port(), "/track/" + escaped);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type").value_or(""), "text/html; charset=utf-8");
    // The title must appear HTML-escaped in the heading.
    EXPECT_NE(
        r.body.find("<h1 id=\"title\">" + HtmlEscape(t["title"].get<std::string>()) + "</h1>"),
        std::string::npos);
  }
  // Track 3's title "<b>x</b>" gives slug "bxb / teil 3", escaped here by hand; the page must show
  // the markup as text.
  Reply markup = Get(site.Port(), "/track/" + std::string("bxb%20/%20teil%203"));
  EXPECT_NE(markup.body.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos) << markup.body;
  EXPECT_EQ(Get(site.Port(), "/track/nosuchslug").status, 404);
}

TEST(DemoSiteProcess, VerboseLogsOneLinePerRequest) {
  {
    START_SITE(site, {"--tracks", "3", "--verbose"});
    Get(site.Port(), PageTarget(1));
    Get(site.Port(), "/api/stream/nosuchtrack");
    EXPECT_EQ(site.Stop(SIGTERM), 0);
    const std::string err = site.Stderr();
    // Each request logs method, target and status.
    EXPECT_NE(err.find("GET /api/tracks?sort=newest&page=1 200 "), std::string::npos) << err;
    EXPECT_NE(err.find("GET /api/stream/nosuchtrack 404 "), std::string::npos) << err;
  }
  // Without --verbose, standard error stays empty.
  START_SITE(quiet, {"--tracks", "3"});
  Get(quiet.Port(), PageTarget(1));
  EXPECT_EQ(quiet.Stop(SIGTERM), 0);
  EXPECT_EQ(quiet.Stderr(), "");
}

TEST(DemoSiteProcess, CommandLineErrors) {
  {
    // "many" is not a number, so the site exits with 2 and names the option.
    SiteProcess bad({"--tracks", "many"});
    EXPECT_FALSE(bad.Started());
    EXPECT_EQ(bad.Exit(), 2);
    EXPECT_NE(bad.Stderr().find("--tracks: want a whole number"), std::string::npos);
  }
  START_SITE(first, {"--tracks", "3"});
  // A second site on a port already taken exits with 1 and reports the address it tried.
  SiteProcess second({"--port", std::to_string(first.Port())});
  EXPECT_FALSE(second.Started());
  EXPECT_EQ(second.Exit(), 1);
  EXPECT_NE(second.Stderr().find("listen on 127.0.0.1:" + std::to_string(first.Port())),
            std::string::npos)
      << second.Stderr();
}

}  // namespace
}  // namespace onyx::demo
