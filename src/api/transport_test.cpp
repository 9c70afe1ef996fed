// How requests travel: proxies from the environment, cancellation, redirects, bodies that
// lie about their length, bounded streaming, time limits and the shared pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "api/client.hpp"
#include "api/transport.hpp"
#include "tests/support/env.hpp"
#include "tests/support/test_site.hpp"
#include "tests/support/wait.hpp"

using namespace onyx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const core::Context kBG = core::Context::Background();
constexpr const char* kPage1 = "/api/tracks?sort=newest&page=1";
const std::string kEmptyPage = R"({"tracks":[{"id":"a","title":"A"}],"hasMore":false})";

std::shared_ptr<api::Client> MustNew(const std::string& url) {
  auto c = api::Client::New(url, "ua/t");
  if (!c) ADD_FAILURE() << c.error().Message();
  return c ? *c : nullptr;
}

// Reads the whole body in reads of at most step bytes.
core::Result<std::string> ReadAll(api::Response& r, size_t step = 64 * 1024) {
  std::string out;
  std::string buf(step, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return core::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// How a reader pulls the body: copies into its own buffer, or runs handed out in place.
enum class Pull { kRead, kNext };
const char* PullName(Pull p) { return p == Pull::kRead ? "Read" : "Next"; }

// Pulls once: the bytes, empty at the end.
core::Result<std::string_view> PullOnce(api::Response& r, Pull how, std::string& buf) {
  if (how == Pull::kNext) return r.Next();
  auto n = r.Read(buf.data(), buf.size());
  if (!n) return core::Fail(n.error());
  return std::string_view(buf.data(), *n);
}

// Sets the proxy variables for one test and puts the old ones back afterwards.
class ProxyEnv {
 public:
  explicit ProxyEnv(const std::map<std::string, std::string>& vars) {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      support::UnsetEnv(n);
    }
    for (const auto& [k, v] : vars) support::SetEnv(k, v);
  }
  ~ProxyEnv() {
    for (const char* n : kNames) support::UnsetEnv(n);
    for (const auto& [k, v] : saved_) support::SetEnv(k, v);
  }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
  std::map<std::string, std::string> saved_;
};

}  // namespace

TEST(Transport, ProxyComesFromTheEnvironment) {
  support::TestSite origin, proxy;
  origin.OnAny([](const support::Request&) { return support::Reply::JSON(kEmptyPage); });
  proxy.OnAny([](const support::Request&) { return support::Reply::JSON(kEmptyPage); });
  // The proxy named by another name than the site's host, as it would be (some clients
  // tell the two apart by name).
  const std::string proxyURL = "http://localhost:" + std::to_string(proxy.Port());
  struct Case {
    std::string Name;
    std::map<std::string, std::string> Vars;
    bool ViaProxy;
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxyURL}}, true},
      {"http_proxy", {{"http_proxy", proxyURL}}, true},
      {"proxy without scheme", {{"HTTP_PROXY", "localhost:" + std::to_string(proxy.Port())}}, true},
      {"upper-case wins", {{"HTTP_PROXY", proxyURL}, {"http_proxy", origin.URL()}}, true},
      {"NO_PROXY names the host",
       {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "example.com,127.0.0.1"}},
       false},
      {"no_proxy names the host", {{"http_proxy", proxyURL}, {"no_proxy", "127.0.0.1"}}, false},
      {"NO_PROXY star", {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "*"}}, false},
      {"NO_PROXY another host", {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "example.com"}}, true},
      {"HTTPS_PROXY does not serve http", {{"HTTPS_PROXY", proxyURL}}, false},
      {"ALL_PROXY is not a standard name here", {{"ALL_PROXY", proxyURL}}, false},
      {"nothing set", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (support::kWindows && c.Name == "upper-case wins") {
      std::cout << "[ SKIPPED  ] case \"" << c.Name
                << "\": Windows has one variable per name whatever its case\n";
      continue;
    }
    size_t originBefore = origin.RequestCount(), proxyBefore = proxy.RequestCount();
    std::shared_ptr<api::Client> client;
    {
      ProxyEnv env(c.Vars);
      client = MustNew(origin.URL());
    }
    auto got = client->FetchAllTracks(kBG);
    ASSERT_TRUE(got) << got.error().Message();
    // Pages are asked for several at a time, and those past the last may still arrive
    // from an earlier case: page 1 tells which way this fetch went.
    auto asked = [&](const support::TestSite& s, size_t from) {
      auto all = s.Requests();
      return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(),
                           [&](const auto& q) { return q.target.ends_with(kPage1); });
    };
    EXPECT_EQ(asked(origin, originBefore), c.ViaProxy ? 0 : 1);
    EXPECT_EQ(asked(proxy, proxyBefore), c.ViaProxy ? 1 : 0);
    if (c.ViaProxy) {
      auto all = proxy.Requests();
      auto it = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(proxyBefore), all.end(),
                             [&](const auto& q) { return q.target == origin.URL() + kPage1; });
      ASSERT_NE(it, all.end());  // absolute form
      auto r = *it;
      EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(origin.Port()));
      EXPECT_EQ(r.Header("User-Agent"), "ua/t");
      EXPECT_FALSE(r.Header("Proxy-Connection").has_value());
    }
  }
}

TEST(Transport, CancellingTheContextEndsAHangingRequestAtOnce) {
  using Call = std::function<std::optional<core::Error>(api::Client&, const core::Context&)>;
  struct Case {
    std::string Name;
    Call Op;
  } cases[] = {
      {"FetchAllTracks",
       [](api::Client& c, const core::Context& ctx) -> std::optional<core::Error> {
         auto r = c.FetchAllTracks(ctx);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"ReportPlay",
       [](api::Client& c, const core::Context& ctx) -> std::optional<core::Error> {
         auto r = c.ReportPlay(ctx, "abc");
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"OpenMedia",
       [](api::Client& c, const core::Context& ctx) -> std::optional<core::Error> {
         auto r = c.OpenMedia(ctx, "audio", "abc", "bytes=0-");
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    support::TestSite site;
    site.OnAny([](const support::Request&) {
      auto r = support::Reply::JSON(kEmptyPage);
      r.headerDelay = 30s;
      return r;
    });
    auto client = MustNew(site.URL());
    auto [ctx, cancel] = core::WithCancel(kBG);
    std::jthread canceller([&site, cancel = cancel] {
      site.WaitForRequests(1);  // the site holds its answer back: the call awaits headers
      cancel();
    });
    auto start = Clock::now();
    auto err = c.Op(*client, ctx);
    auto took = Clock::now() - start;
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(core::ErrCanceled())) << err->Message();
    EXPECT_TRUE(err->Message().ends_with(": context canceled")) << err->Message();
    EXPECT_LT(took, 10s);  // the site would have answered after 30 s
  }
}

TEST(Transport, DeadlineAndCancellationReachTheBodyToo) {
  support::TestSite site;
  auto stalled = support::Reply::Pattern(1 << 20);
  stalled.midBodyDelay = 30s;
  site.On("/api/stream/abc", stalled);
  auto client = MustNew(site.URL());

  {  // a deadline that passes while the headers are awaited
    auto slow = support::Reply::Text(200, "x");
    slow.headerDelay = 30s;
    site.On("/api/cover/abc", slow);
    auto [ctx, cancel] = core::WithTimeout(kBG, 300ms);
    auto got = client->OpenMedia(ctx, "cover", "abc", "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(core::ErrDeadlineExceeded())) << got.error().Message();
  }
  {  // cancelled while a read waits for the rest of the body
    auto [ctx, cancel] = core::WithCancel(kBG);
    auto got = client->OpenMedia(ctx, "audio", "abc", "");
    ASSERT_TRUE(got) << got.error().Message();
    std::string buf(1 << 20, '\0');
    size_t total = 0;
    while (total < (1u << 19)) {
      auto n = (*got)->Read(buf.data(), buf.size());
      ASSERT_TRUE(n && *n > 0);
      total += *n;
    }
    // Everything the site sends before it stalls has been read: the next read waits (or,
    // if the cancel comes first, finds the context done; both must end the same way).
    std::jthread canceller([cancel = cancel] { cancel(); });
    auto start = Clock::now();
    auto n = (*got)->Read(buf.data(), buf.size());
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(core::ErrCanceled())) << n.error().Message();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE((*got)->Next());
  }
  {  // cancelled while bytes that have arrived are still unread: none is handed out
    auto [ctx, cancel] = core::WithCancel(kBG);
    auto got = MustNew(site.URL())->OpenMedia(ctx, "audio", "abc", "");
    ASSERT_TRUE(got) << got.error().Message();
    char one = 0;
    auto n = (*got)->Read(&one, 1);
    ASSERT_TRUE(n && *n == 1);
    cancel();
    for (Pull how : {Pull::kRead, Pull::kNext}) {
      SCOPED_TRACE(PullName(how));
      std::string buf(4096, '\0');
      auto run = PullOnce(**got, how, buf);
      ASSERT_FALSE(run) << "got " << run->size() << " bytes";
      EXPECT_TRUE(run.error().Is(core::ErrCanceled())) << run.error().Message();
    }
  }
}

TEST(Transport, FollowsRedirectsCarryingTheHeaders) {
  support::TestSite site, other;
  site.On("/api/stream/abc", support::Reply::Redirect(302, "/r1"));
  site.On("/r1", support::Reply::Redirect(307, "r2?x=1"));
  site.On("/r2", support::Reply::Redirect(301, other.URL() + "/elsewhere"));
  other.On("/elsewhere", support::Reply::Redirect(308, site.URL() + "/final"));
  site.On("/final", support::Reply::Text(206, "the end"));
  auto client = MustNew(site.URL());
  auto got = client->OpenMedia(kBG, "audio", "abc", "bytes=2-");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->StatusCode(), 206);
  EXPECT_EQ(ReadAll(**got).value_or("?"), "the end");
  std::vector<support::Request> hops = site.Requests();
  auto otherHops = other.Requests();
  hops.insert(hops.begin() + 3, otherHops.begin(), otherHops.end());
  std::vector<std::string> targets;
  for (const auto& r : hops) {
    targets.push_back(r.target);
    EXPECT_EQ(r.Header("Range"), "bytes=2-") << r.target;
    EXPECT_EQ(r.Header("User-Agent"), "ua/t") << r.target;
    EXPECT_EQ(r.method, "GET");
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/stream/abc", "/r1", "/r2?x=1", "/elsewhere",
                                               "/final"}));
}

TEST(Transport, RedirectLimitsAndSchemes) {
  struct Case {
    std::string Name;
    int Hops;              // redirects before the answer
    std::string Location;  // when set, the first redirect goes there instead
    bool OK;
    size_t Requests;
  } cases[] = {
      {"ten redirects are followed", 10, "", true, 11},
      {"the eleventh is refused", 11, "", false, 11},
      {"ftp is refused", 1, "ftp://127.0.0.1:1/x", false, 1},
      {"file is refused", 1, "file:///etc/passwd", false, 1},
      {"a bad URL is refused", 1, "http://[::1/x", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    support::TestSite site;
    site.OnAny([&c](const support::Request& r) {
      int n = r.Path() == "/api/stream/abc" ? 0 : std::stoi(r.Path().substr(2));
      if (n == 0 && !c.Location.empty()) return support::Reply::Redirect(302, c.Location);
      if (n < c.Hops) return support::Reply::Redirect(302, "/h" + std::to_string(n + 1));
      return support::Reply::Text(200, "arrived");
    });
    auto got = MustNew(site.URL())->OpenMedia(kBG, "audio", "abc", "");
    EXPECT_EQ(got.has_value(), c.OK) << (got ? "" : got.error().Message());
    if (!got) {
      EXPECT_TRUE(got.error().Message().starts_with("Get \"" + site.URL() + "/api/stream/abc\": "))
          << got.error().Message();
    }
    EXPECT_EQ(site.RequestCount(), c.Requests);
  }
}

TEST(Transport, PlayReportRedirectsChangeTheMethodAsBrowsersDo) {
  struct Case {
    int Status;
    std::string Method;
  } cases[] = {{301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Status);
    support::TestSite site;
    site.On("/api/tracks/abc/play", support::Reply::Redirect(c.Status, "/moved"));
    site.On("/moved", support::Reply::JSON(R"({"counted":true})"));
    auto got = MustNew(site.URL())->ReportPlay(kBG, "abc");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got);
    ASSERT_EQ(site.RequestCount(), 2u);
    EXPECT_EQ(site.Requests()[1].method, c.Method);
    EXPECT_FALSE(site.Requests()[1].Header("Content-Type").has_value());
  }
}

TEST(Transport, BodiesThatDisagreeWithTheirLengthAreErrors) {
  struct Case {
    std::string Name;
    support::Reply Reply;
    size_t Delivered;     // bytes the reader gets before the error
    std::int64_t Length;  // declared
    std::string Err;      // part of the message
  };
  auto make = [](size_t real, std::optional<std::uint64_t> declared,
                 std::optional<std::uint64_t> drop, bool chunked) {
    auto r = support::Reply::Pattern(real);
    r.contentLength = declared;
    r.dropAfter = drop;
    r.chunked = chunked;
    return r;
  };
  Case cases[] = {
      {"shorter than declared", make(500, 1000, {}, false), 500, 1000, "read response body: "},
      {"longer than declared", make(1000, 500, {}, false), 500, 500,
       "longer than its declared Content-Length"},
      {"dropped mid-body", make(300000, {}, 100000, false), 100000, 300000, "read response body: "},
      {"chunked and dropped", make(300000, {}, 100000, true), 0, -1, "read response body: "},
  };
  for (const auto& c : cases) {
    if (c.Name == "chunked and dropped" && support::UnderWine()) {
      // Wine's WinHTTP ends a chunked body cut off by the peer as if it were complete.
      std::cout << "[ SKIPPED  ] case \"" << c.Name
                << "\": Wine's WinHTTP reports a chunked body cut short as complete\n";
      continue;
    }
    for (Pull how : {Pull::kRead, Pull::kNext}) {
      SCOPED_TRACE(c.Name + " by " + PullName(how));
      support::TestSite site;
      site.On("/api/stream/abc", c.Reply);
      auto got = MustNew(site.URL())->OpenMedia(kBG, "audio", "abc", "");
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->ContentLength(), c.Length);
      std::string body;
      std::string buf(4096, '\0');
      core::Result<std::string_view> run;
      while ((run = PullOnce(**got, how, buf)) && !run->empty()) body.append(*run);
      ASSERT_FALSE(run) << "read " << body.size() << " bytes and a clean end";
      EXPECT_NE(run.error().Message().find(c.Err), std::string::npos) << run.error().Message();
      if (c.Delivered > 0) {
        EXPECT_EQ(body.size(), c.Delivered);
      }
      for (size_t i = 0; i < body.size(); ++i)
        ASSERT_EQ(body[i], support::Reply::PatternByte(i)) << i;
      // Once failed, it stays failed, whichever way it is asked.
      EXPECT_FALSE((*got)->Read(buf.data(), buf.size()));
      EXPECT_FALSE((*got)->Next());
    }
  }
}

TEST(Transport, LargeBodiesStreamWithBoundedMemory) {
  constexpr std::uint64_t kSize = 64ull << 20;
  support::TestSite site;
  std::atomic<std::uint64_t> produced = 0;
  auto big = support::Reply::Pattern(kSize, "audio/wav");
  auto fill = big.stream;
  big.stream = [&produced, fill](std::uint64_t off, char* out, size_t n) {
    fill(off, out, n);
    produced = off + n;
  };
  site.On("/api/stream/big", big);
  auto got = MustNew(site.URL())->OpenMedia(kBG, "audio", "big", "bytes=0-");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->ContentLength(), static_cast<std::int64_t>(kSize));

  // While nobody reads, the site must soon be unable to send more: the transfer is
  // paused, not buffered. Wait until its progress stands still.
  char small[4096];
  ASSERT_TRUE((*got)->Read(small, sizeof small));
  std::uint64_t last = ~0ull;
  for (int still = 0, i = 0; still < 4 && i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    std::uint64_t now = produced;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_LT(last, 32ull << 20) << "the site sent " << last << " bytes to a reader that took 4 KiB";

  // Then every byte arrives, in order, through small reads and whole runs taken in
  // turns; no run is larger than the buffer that bounds the memory.
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(small[i], support::Reply::PatternByte(i));
  std::uint64_t total = 4096;
  std::string buf(3000, '\0');
  core::Result<std::string_view> run;
  for (size_t turn = 0;
       (run = PullOnce(**got, turn % 2 ? Pull::kNext : Pull::kRead, buf)) && !run->empty();
       ++turn) {
    ASSERT_LE(run->size(), api::Transport::kBodyBuffer);
    for (size_t i = 0; i < run->size(); i += 97)
      ASSERT_EQ((*run)[i], support::Reply::PatternByte(total + i)) << total + i;
    total += run->size();
  }
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(total, kSize);
}

TEST(Transport, GzippedBodyReadSlowlyComesOutWhole) {
  support::TestSite site;
  auto zipped = support::Reply::Pattern(8 << 20, "audio/wav");
  zipped.gzip = true;
  site.On("/api/stream/z", zipped);
  auto got = MustNew(site.URL())->OpenMedia(kBG, "audio", "z", "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->ContentLength(), -1);
  auto body = ReadAll(**got, 1000);
  ASSERT_TRUE(body) << body.error().Message();
  ASSERT_EQ(body->size(), 8u << 20);
  for (size_t i = 0; i < body->size(); ++i)
    ASSERT_EQ((*body)[i], support::Reply::PatternByte(i)) << i;
}

TEST(Transport, ResponsesOutliveTheClientAndCloseEarly) {
  support::TestSite site;
  site.On("/api/stream/a", support::Reply::Pattern(3 << 20));
  site.On("/api/stream/b", support::Reply::Text(200, "bee"));
  auto client = MustNew(site.URL());
  auto a = client->OpenMedia(kBG, "audio", "a", "");
  ASSERT_TRUE(a);
  {
    // Closed after a few bytes of a large body; the client carries on.
    auto early = client->OpenMedia(kBG, "audio", "a", "");
    ASSERT_TRUE(early);
    char c;
    ASSERT_TRUE((*early)->Read(&c, 1));
  }
  auto b = client->OpenMedia(kBG, "audio", "b", "");
  ASSERT_TRUE(b);
  EXPECT_EQ(ReadAll(**b).value_or("?"), "bee");
  client.reset();
  auto body = ReadAll(**a);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->size(), 3u << 20);
}

TEST(Transport, TransportErrorsNameTheRequest) {
  // A port that nothing listens on any more.
  int port;
  {
    support::TestSite gone;
    port = gone.Port();
  }
  auto client = MustNew("http://127.0.0.1:" + std::to_string(port));
  auto got = client->OpenMedia(kBG, "cover", "abc", "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("Get \"http://127.0.0.1:" + std::to_string(port) +
                                                "/api/cover/abc\": "))
      << got.error().Message();
  auto tracks = client->FetchAllTracks(kBG);
  ASSERT_FALSE(tracks);
  EXPECT_TRUE(tracks.error().Message().starts_with("fetch tracks page 1: Get \""))
      << tracks.error().Message();
  auto play = client->ReportPlay(kBG, "abc");
  ASSERT_FALSE(play);
  EXPECT_TRUE(play.error().Message().starts_with("Post \"")) << play.error().Message();
}

TEST(Transport, OnePoolServesEveryKindOfRequest) {
  support::TestSite site;
  site.On(kPage1, support::Reply::JSON(kEmptyPage));
  site.On("/api/tracks/a/play", support::Reply::JSON(R"({"counted":true})"));
  site.On("/api/stream/a", support::Reply::Pattern(100000));
  site.On("/api/cover/a", support::Reply::Text(200, "png"));
  auto client = MustNew(site.URL());
  // The fetch asks for eight pages at once, on a connection each; those past the last
  // page are abandoned (and their connections with them when still busy), some before
  // they reach the site.
  ASSERT_TRUE(client->FetchAllTracks(kBG));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client->ReportPlay(kBG, "a"));
    for (const char* kind : {"audio", "cover"}) {
      auto r = client->OpenMedia(kBG, kind, "a", "");
      ASSERT_TRUE(r);
      ASSERT_TRUE(ReadAll(**r));
    }
  }
  // Everything after the fetch shared one kept-alive connection (from the fetch's pool when
  // one of its connections was still idle there).
  std::set<std::uint64_t> used;
  size_t after = 0;
  for (const auto& r : site.Requests()) {
    if (r.Path() == "/api/tracks") continue;
    ++after;
    used.insert(r.conn);
  }
  EXPECT_EQ(after, 15u);
  EXPECT_EQ(used.size(), 1u);
}

TEST(Transport, ManyCallersAtOnce) {
  support::TestSite site;
  site.On("/api/tracks?sort=newest&page=1",
          support::Reply::JSON(R"({"tracks":[{"id":"a"}],"hasMore":true})"));
  site.On("/api/tracks?sort=newest&page=2",
          support::Reply::JSON(R"({"tracks":[{"id":"b"}],"hasMore":false})"));
  site.OnAny([](const support::Request& r) {
    if (r.method == "POST") return support::Reply::JSON(R"({"counted":true})");
    auto rep = support::Reply::Pattern(200000 + r.target.size());
    rep.gzip = true;
    return rep;
  });
  auto client = MustNew(site.URL());
  constexpr int kThreads = 8, kRounds = 15;
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> threads;
    std::latch start(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          switch ((t + i) % 3) {
            case 0:
              if (auto r = client->FetchAllTracks(kBG); !r || r->size() != 2) ++failures;
              break;
            case 1:
              if (auto r = client->ReportPlay(kBG, "x" + std::to_string(t)); !r || !*r) ++failures;
              break;
            default: {
              std::string id = "m" + std::to_string(t * 100 + i);
              auto r = client->OpenMedia(kBG, "audio", id, "");
              auto body = r ? ReadAll(**r, 777) : core::Result<std::string>(core::Fail(r.error()));
              if (!body || body->size() != 200000 + 12 + id.size()) ++failures;
            }
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

// Takes about 22 s: the limits are fixed constants of the client.
TEST(Transport, TimeLimitsForHeadersAndForJSONButNoneForMedia) {
  support::TestSite site;
  auto noHeaders = support::Reply::Text(200, "x");
  noHeaders.headerDelay = 60s;
  site.On("/api/cover/late", noHeaders);
  auto slowPage = support::Reply::JSON(kEmptyPage);
  slowPage.midBodyDelay = 60s;
  site.On(kPage1, slowPage);
  auto slowAudio = support::Reply::Pattern(100000);
  slowAudio.midBodyDelay = 22s;
  site.On("/api/stream/slow", slowAudio);
  auto client = MustNew(site.URL());

  auto start = Clock::now();
  std::optional<core::Error> headerErr, jsonErr;
  Clock::duration headerTook{}, jsonTook{};
  std::jthread a([&] {
    auto r = client->OpenMedia(kBG, "cover", "late", "");
    headerTook = Clock::now() - start;
    if (!r) headerErr = r.error();
  });
  std::jthread b([&] {
    auto r = client->FetchAllTracks(kBG);
    jsonTook = Clock::now() - start;
    if (!r) jsonErr = r.error();
  });
  auto audio = client->OpenMedia(kBG, "audio", "slow", "");
  ASSERT_TRUE(audio);
  auto body = ReadAll(**audio);
  ASSERT_TRUE(body) << body.error().Message();  // 22 s without a byte is fine for media
  EXPECT_EQ(body->size(), 100000u);
  a.join();
  b.join();
  ASSERT_TRUE(headerErr.has_value());
  EXPECT_EQ(headerErr->Message(),
            "Get \"" + site.URL() + "/api/cover/late\": timeout awaiting response headers");
  EXPECT_GE(headerTook, 19s);
  ASSERT_TRUE(jsonErr.has_value());
  EXPECT_TRUE(jsonErr->Message().starts_with("fetch tracks page 1: ")) << jsonErr->Message();
  EXPECT_GE(jsonTook, 19s);
}

TEST(Transport, OversizedResponseHeadersAreRefused) {
  support::TestSite site;
  auto huge = support::Reply::Text(200, "x");
  for (int i = 0; i < 1100; ++i)
    huge.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
  site.On("/api/stream/abc", huge);
  auto fine = support::Reply::Text(200, "ok");
  for (int i = 0; i < 100; ++i)
    fine.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
  site.On("/api/cover/abc", fine);
  auto client = MustNew(site.URL());
  auto got = client->OpenMedia(kBG, "audio", "abc", "");
  ASSERT_FALSE(got);
  // libcurl's own cap (300 KiB) words the error.
  EXPECT_TRUE(got.error().Message().starts_with("Get \"" + site.URL() + "/api/stream/abc\": "))
      << got.error().Message();
  auto ok = client->OpenMedia(kBG, "cover", "abc", "");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->Header("x-filler-99"), std::string(1000, 'f'));
}

namespace {

api::HTTPRequest Get(const support::TestSite& site, const std::string& path) {
  api::HTTPRequest r;
  r.URL = site.URL() + path;
  r.UserAgent = "ua/t";
  return r;
}

std::shared_ptr<api::Transport> MustTransport() {
  auto t = api::Transport::Create(api::ProxyConfig{});
  if (!t) ADD_FAILURE() << t.error().Message();
  return t ? *t : nullptr;
}

}  // namespace

TEST(Transport, StartedRequestsRunTogetherAndComeWhole) {
  constexpr size_t kLimit = 64 * 1024;
  support::TestSite site;
  auto slow = support::Reply::Text(200, "one");
  slow.headerDelay = 300ms;  // the others go out meanwhile
  site.On("/w/1", slow);
  site.On("/w/2", support::Reply::Text(500, std::string(4 << 20, 'e')));  // not read
  auto chunked = support::Reply::Pattern(60000);
  chunked.chunked = true;
  chunked.midBodyDelay = 50ms;
  site.On("/w/3", chunked);
  site.On("/w/4", support::Reply::Pattern(1 << 20));  // cut at the limit
  auto tr = MustTransport();
  ASSERT_TRUE(tr);

  std::vector<std::unique_ptr<api::PendingReply>> pending;
  for (int i = 1; i <= 4; ++i)
    pending.push_back(tr->Start(kBG, Get(site, "/w/" + std::to_string(i)), kLimit));
  ASSERT_TRUE(site.WaitForRequests(4));
  std::vector<api::WholeReply> got;
  for (auto& p : pending) got.push_back(p->Wait());
  for (const auto& r : got) {
    EXPECT_TRUE(r.HeadersDone);
    EXPECT_FALSE(r.Failure) << r.Failure->Message();
  }
  EXPECT_EQ(got[0].Body, "one");
  EXPECT_EQ(got[1].Code, 500);
  EXPECT_EQ(got[1].Status, "500 Internal Server Error");
  EXPECT_LT(got[1].Body.size(), 1u << 20);
  std::string want(kLimit, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = support::Reply::PatternByte(i);
  EXPECT_TRUE(got[2].Body == std::string_view(want).substr(0, 60000));
  ASSERT_EQ(got[3].Body.size(), kLimit);
  EXPECT_TRUE(got[3].Body == want);
}

TEST(Transport, StartedRequestsShareTheirBudget) {
  constexpr size_t kLimit = 1 << 20;
  constexpr size_t kBudget = 5 * kLimit / 2;
  support::TestSite site;
  site.On("/w/big", support::Reply::Pattern(2 * kLimit));  // alone, cut at the limit
  site.On("/w/small", support::Reply::Text(200, "small"));
  site.On("/w/empty", support::Reply::Text(200, ""));
  auto tr = MustTransport();
  ASSERT_TRUE(tr);
  std::string want(kLimit, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = support::Reply::PatternByte(i);

  // Six bodies of a limit each against two and a half limits: together they get exactly
  // the budget, each a correct start of its body, and each one cut short says so.
  auto budget = std::make_shared<api::BodyBudget>(kBudget);
  std::vector<std::unique_ptr<api::PendingReply>> pending;
  for (int i = 0; i < 6; ++i)
    pending.push_back(tr->Start(kBG, Get(site, "/w/big"), kLimit, budget));
  size_t total = 0, whole = 0;
  for (auto& p : pending) {
    auto r = p->Wait();
    ASSERT_TRUE(r.HeadersDone);
    EXPECT_FALSE(r.Failure) << r.Failure->Message();
    EXPECT_TRUE(std::string_view(want).starts_with(r.Body));
    EXPECT_EQ(r.OverBudget, r.Body.size() < kLimit) << r.Body.size();
    total += r.Body.size();
    whole += r.Body.size() == kLimit;
  }
  EXPECT_EQ(total, kBudget);
  EXPECT_LE(whole, 2u);
  EXPECT_EQ(budget->Take(1), 0u);

  struct Case {
    std::string Name;
    std::string Path;
    std::shared_ptr<api::BodyBudget> Budget;
    size_t WantSize;
    bool OverBudget;
  } cases[] = {
      {"spent budget, a body", "/w/small", budget, 0, true},
      {"spent budget, no body", "/w/empty", budget, 0, false},
      {"a budget that suffices", "/w/small", std::make_shared<api::BodyBudget>(5), 5, false},
      {"no budget", "/w/big", nullptr, kLimit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = tr->Start(kBG, Get(site, c.Path), kLimit, c.Budget)->Wait();
    EXPECT_FALSE(r.Failure) << r.Failure->Message();
    EXPECT_EQ(r.Body.size(), c.WantSize);
    EXPECT_EQ(r.OverBudget, c.OverBudget);
  }
}

TEST(Transport, StartedRequestsEndOnCancelAndWhenAbandoned) {
  std::atomic<std::uint64_t> produced = 0;  // bytes of the stalling body made so far
  support::TestSite site;
  auto hang = support::Reply::Text(200, "two");
  hang.headerDelay = 30s;
  site.On("/w/hang", hang);
  // A body far larger than the sockets between the two ends can hold: once the site has
  // produced kSeen bytes of it, the reply's headers have been taken in and the call is
  // reading the body, which then stalls halfway.
  constexpr std::uint64_t kStallSize = 64 << 20, kSeen = 24 << 20;
  auto stall = support::Reply::Pattern(kStallSize);
  stall.midBodyDelay = 30s;
  stall.stream = [&produced, fill = stall.stream](std::uint64_t off, char* out, size_t n) {
    fill(off, out, n);
    produced = off + n;
  };
  site.On("/w/stall", stall);
  site.On("/w/ok", support::Reply::Text(200, "fine"));
  const std::string url = site.URL();
  auto tr = MustTransport();
  ASSERT_TRUE(tr);

  struct Case {
    std::string Name;
    std::string Path;
    std::string Want;                // the whole message
    std::function<bool()> Underway;  // true once the call is in the state the case cancels in
  } cases[] = {
      // The site holds its answer back: once it has the request, the call awaits headers.
      {"cancelled awaiting headers", "/w/hang", "Get \"" + url + "/w/hang\": context canceled",
       [&] { return site.RequestCount() > 0; }},
      {"cancelled within the body", "/w/stall", "context canceled",
       [&] { return produced >= kSeen; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [ctx, cancel] = core::WithCancel(kBG);
    auto p = tr->Start(ctx, Get(site, c.Path), kStallSize);
    // Timed from the cancel, not the start: reaching the body's stall can take seconds on
    // a busy machine, and only the cancel's own effect is in question (the site holds on
    // for 30 s).
    Clock::time_point cancelledAt;  // read after the canceller has ended
    std::jthread canceller([&c, &cancelledAt, cancel = cancel] {
      support::Eventually(c.Underway);
      cancelledAt = Clock::now();
      cancel();
    });
    auto r = p->Wait();
    ASSERT_TRUE(r.Failure);
    EXPECT_EQ(r.Failure->Message(), c.Want);
    canceller.join();
    EXPECT_LT(Clock::now() - cancelledAt, 10s);
  }
  {
    SCOPED_TRACE("already cancelled");
    auto [ctx, cancel] = core::WithCancel(kBG);
    cancel();
    const size_t before = site.RequestCount();
    auto r = tr->Start(ctx, Get(site, "/w/ok"), 1 << 20)->Wait();
    ASSERT_TRUE(r.Failure);
    EXPECT_EQ(r.Failure->Message(), "Get \"" + url + "/w/ok\": context canceled");
    EXPECT_EQ(site.RequestCount(), before);
  }
  {
    SCOPED_TRACE("abandoned unread");
    auto start = Clock::now();
    for (const char* path : {"/w/hang", "/w/stall"}) {
      const size_t before = site.RequestCount();
      auto p = tr->Start(kBG, Get(site, path), 1 << 20);
      ASSERT_TRUE(site.WaitForRequests(before + 1));
    }
    EXPECT_LT(Clock::now() - start, 10s);
    // The transport goes on serving.
    auto r = tr->Start(kBG, Get(site, "/w/ok"), 1 << 20)->Wait();
    EXPECT_FALSE(r.Failure);
    EXPECT_EQ(r.Body, "fine");
  }
}

TEST(Transport, ALetGoReplyIsReadOnlySoFarAndThenCut) {
  // A hostile site answers with a body far larger than anything the caller would read. The
  // caller lets the reply go while the site holds it back (before the headers, within the
  // body, or with the headers of an error in and no body yet); then the site sends the rest
  // as fast as it can. The caller is free at once; the transport reads a little of the
  // rest at most (none of an error's) and closes the connection, which the site sees as a
  // failed write long before the end of the body.
  constexpr std::uint64_t kBody = 128 << 20;
  // What may be in flight besides what the transport reads: the socket buffers of both
  // ends, which on loopback grow to tens of MiB (Linux lets a receive buffer reach 32 MiB).
  constexpr std::uint64_t kInFlight = 40 << 20;
  enum class LetGo { kDrop, kCancel };
  struct Case {
    std::string Name;
    int Status;
    std::optional<std::uint64_t> StallAt;  // body offset the site holds at; none: before the headers
    LetGo How;
    std::uint64_t MayRead;  // what the transport may take after letting go
  } cases[] = {
      {"dropped before the headers", 200, std::nullopt, LetGo::kDrop, api::Transport::kSettleBytes},
      {"cancelled before the headers", 200, std::nullopt, LetGo::kCancel,
       api::Transport::kSettleBytes},
      {"dropped within the body", 200, 1 << 20, LetGo::kDrop, api::Transport::kSettleBytes},
      {"cancelled within the body", 200, 1 << 20, LetGo::kCancel, api::Transport::kSettleBytes},
      {"an error's, dropped with its headers in", 500, 0, LetGo::kDrop, 0},
  };
  auto tr = MustTransport();
  ASSERT_TRUE(tr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    support::TestSite site;
    site.On("/w/ok", support::Reply::Text(200, "fine"));
    auto [gate, open] = core::WithCancel(kBG);
    std::atomic<bool> held = false;        // the site holds the reply back
    std::atomic<bool> heldTooLong = false;  // ... and gave up waiting for the caller
    std::atomic<std::uint64_t> produced = 0;
    auto hold = [&, gate = gate] {
      held = true;
      heldTooLong = !gate.WaitFor(60s);
    };
    site.On("/w/huge", [&](const support::Request&) {
      if (!c.StallAt) hold();
      auto rep = support::Reply::Pattern(kBody);
      rep.status = c.Status;
      rep.stream = [&, fill = rep.stream](std::uint64_t off, char* out, size_t n) {
        if (c.StallAt && off >= *c.StallAt && !held) hold();
        fill(off, out, n);
        produced = off + n;
      };
      return rep;
    });

    auto [ctx, cancel] = core::WithCancel(kBG);
    auto p = tr->Start(ctx, Get(site, "/w/huge"), 2 * kBody);
    ASSERT_TRUE(support::Eventually([&] { return held.load(); }));
    if (c.How == LetGo::kCancel) {
      cancel();
      auto r = p->Wait();
      ASSERT_TRUE(r.Failure);
      EXPECT_TRUE(r.Failure->Message().ends_with("context canceled")) << r.Failure->Message();
    }
    p.reset();
    const std::uint64_t before = produced;
    open();  // only now: the caller went while the site was holding on
    // The site's write fails, or, where the transport reads on, the reply goes out whole.
    ASSERT_TRUE(support::Eventually(
        [&] { return site.BrokenCount() > 0 || site.WaitForReplies(1, 0ms); }, 60s));
    EXPECT_FALSE(heldTooLong);
    EXPECT_EQ(site.BrokenCount(), 1u) << "read " << produced << " of " << kBody;
    EXPECT_LE(produced - before, c.MayRead + kInFlight);
    // The transport goes on serving.
    auto r = tr->Start(kBG, Get(site, "/w/ok"), 1 << 20)->Wait();
    EXPECT_FALSE(r.Failure);
    EXPECT_EQ(r.Body, "fine");
  }
}

TEST(Transport, StartedRequestsHaveTheirGzipUndone) {
  constexpr size_t kLimit = 64 * 1024;
  std::string plain;  // text that compresses, but not to nothing
  for (int i = 0; plain.size() < 200 * 1024; ++i)
    plain += R"({"id":"t)" + std::to_string(i * 7919 % 100003) + R"(","title":"Lied )" +
             std::to_string(i) + "\"},";
  const std::string small = plain.substr(0, 40000);
  const std::string zipped = support::Compress(small);
  auto coded = [](std::string body, std::string coding = "gzip") {
    auto r = support::Reply::Text(200, std::move(body), "application/json");
    if (!coding.empty()) r.headers.emplace_back("Content-Encoding", coding);
    return r;
  };
  std::string damaged = zipped;
  for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 40; ++i) damaged[i] ^= 0x55;

  struct Case {
    std::string Name;
    support::Reply Reply;
    std::string WantBody;  // the body Wait answers, or (with a failure) a start of it
    bool Fails = false;
  } cases[] = {
      {"gzip undone", coded(zipped), small},
      {"text past the limit is cut there", coded(support::Compress(plain)),
       plain.substr(0, kLimit)},
      {"damaged data", coded(damaged), "", true},
      {"an empty body", coded(""), ""},
      {"no coding despite the ask", coded(small, ""), small},
  };
  auto tr = MustTransport();
  ASSERT_TRUE(tr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    support::TestSite site;
    site.On("/z", c.Reply);
    api::HTTPRequest req = Get(site, "/z");
    req.Gzip = true;
    auto r = tr->Start(kBG, req, kLimit)->Wait();
    EXPECT_EQ(site.Requests().at(0).Header("Accept-Encoding"), "gzip");
    if (c.Fails) {
      ASSERT_TRUE(r.Failure);
      EXPECT_TRUE(r.Failure->Message().starts_with("read response body: ")) << r.Failure->Message();
      EXPECT_TRUE(std::string_view(small).starts_with(r.Body) || c.WantBody.empty());
    } else {
      EXPECT_FALSE(r.Failure) << r.Failure->Message();
      EXPECT_EQ(r.Body.size(), c.WantBody.size());
      EXPECT_TRUE(r.Body == c.WantBody);
    }
  }
}

TEST(Transport, AConnectionWhoseReplyBrokeTheProtocolIsNotReused) {
  // A body longer than its length leaves bytes on the connection that would be read as
  // the next reply.
  support::TestSite site;
  auto liar = support::Reply::Pattern(1000);
  liar.contentLength = 500;
  site.On("/api/stream/liar", liar);
  site.On("/api/stream/next", support::Reply::Pattern(3000));
  auto client = MustNew(site.URL());
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    {
      auto got = client->OpenMedia(kBG, "audio", "liar", "");
      ASSERT_TRUE(got) << got.error().Message();
      std::string buf(4096, '\0');
      core::Result<size_t> n;
      while ((n = (*got)->Read(buf.data(), buf.size())) && *n > 0) {
      }
      EXPECT_FALSE(n);
    }
    auto next = client->OpenMedia(kBG, "audio", "next", "");
    ASSERT_TRUE(next) << next.error().Message();
    std::string body, buf(4096, '\0');
    core::Result<size_t> n;
    while ((n = (*next)->Read(buf.data(), buf.size())) && *n > 0) body.append(buf.data(), *n);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(body.size(), 3000u);
  }
}
