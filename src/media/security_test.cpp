// Hostile and odd requests against the running media server: each gets the documented
// reply or a closed connection, touches neither the site nor the cache when refused, and
// leaves no thread or descriptor behind.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/log.hpp"
#include "tests/support/media_fixture.hpp"
#include "tests/support/wait.hpp"

using namespace onyx;
using namespace onyx::media::testing;

// Two fixtures started side by side must draw different tokens and listen at different addresses.
// The base URL must be the loopback address, a port, then exactly 32 lower-case hex digits (the
// form core::RandomHex(16) gives in Server::Start), with no closing slash.
TEST(Security, BaseURLHasTheLoopbackHostAndAFreshToken) {
  MediaFixture a, b;
  EXPECT_TRUE(
      std::regex_match(a.srv->BaseURL(), std::regex(R"(http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32})")))
      << a.srv->BaseURL();
  EXPECT_NE(a.token, b.token);
  EXPECT_NE(a.host, b.host);
}

// Each row is one raw request on a fresh connection. ServeHTTP checks the method, then Host, then
// three path parts, token, id and kind, in that order, so the first failing check picks the reply:
// a POST with a wrong token and a wrong Host still gets 405.
TEST(Security, RefusalsTable) {
  MediaFixture f;
  f.site.On("/api/stream/abc", [](const support::Request& r) { return AudioReply(r, 1000); });
  const std::string& t = f.token;
  // Swapping the last digit ('0' becomes '1', anything else becomes '0') keeps the length at 32
  // and changes exactly one byte, so only the comparison itself can refuse it.
  std::string lastByte = t;
  lastByte.back() = lastByte.back() == '0' ? '1' : '0';
  std::string upper = t;
  // The token comparison is byte for byte, so upper-casing the hex letters gives a different token
  // of the same length.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string firstByte = t;
  firstByte.front() = firstByte.front() == '0' ? '1' : '0';
  // An empty host argument means the fixture's own Host, so every row not about Host sends the
  // exact listener address.
  auto line = [&](std::string_view method, std::string_view target,
                  std::string_view host = {}) {
    return net::testing::Request(method, target, host.empty() ? f.host : host);
  };
  // The one well-formed audio path. Most rows change a single part of it.
  const std::string a = "/" + t + "/audio/abc";

  struct Case {
    std::string Name;
    std::string Request;
    int Status;
    std::string Body;  // without the closing line feed; "" for a successful stream
    // Whether the request must reach the test site. The loop checks this by comparing the site's
    // request count before and after.
    bool SiteAsked;
  } cases[] = {
      {"the right request", line("GET", a), 200, "", true},
      {"a query string is ignored", line("GET", a + "?x=1&y"), 200, "", true},
      // Host.
      {"Host localhost:port", line("GET", a, "localhost:" + std::to_string(f.port)),
       403, "forbidden", false},
      {"Host without port", line("GET", a, "127.0.0.1"), 403, "forbidden", false},
      {"Host of another site", line("GET", a, "example.com"), 403, "forbidden", false},
      {"Host with another port", line("GET", a, "127.0.0.1:1"), 403, "forbidden", false},
      {"Host with a trailing dot",
       line("GET", a, "127.0.0.1.:" + std::to_string(f.port)), 403, "forbidden",
       false},
      {"absolute form naming another host", line("GET", "http://example.com" + a), 403,
       "forbidden", false},
      {"absolute form naming us wins over the Host field",
       line("GET", "http://" + f.host + a, "example.com"), 200, "", true},
      // Token.
      {"wrong token", line("GET", "/" + std::string(32, 'a') + "/audio/abc"), 404,
       "404 page not found", false},
      {"token one byte short", line("GET", "/" + t.substr(0, 31) + "/audio/abc"), 404,
       "404 page not found", false},
      {"token one byte long", line("GET", "/" + t + "0/audio/abc"), 404,
       "404 page not found", false},
      {"token missing", line("GET", "/audio/abc"), 404, "404 page not found", false},
      {"token empty", line("GET", "//audio/abc"), 404, "404 page not found", false},
      {"token differs in its last byte", line("GET", "/" + lastByte + "/audio/abc"), 404,
       "404 page not found", false},
      {"token differs in its first byte", line("GET", "/" + firstByte + "/audio/abc"), 404,
       "404 page not found", false},
      {"token in capitals", line("GET", "/" + upper + "/audio/abc"), 404,
       "404 page not found", false},
      // Path shape.
      {"encoded slashes decode to the same three parts",
       line("GET", "/" + t + "%2Faudio%2Fabc"), 200, "", true},
      {"encoded dot segments", line("GET", "/" + t + "/audio/%2e%2e%2Fcover%2Fabc"), 404,
       "404 page not found", false},
      {"dot segment", line("GET", "/" + t + "/audio/../audio/abc"), 404,
       "404 page not found", false},
      {"dot as the id", line("GET", "/" + t + "/audio/."), 404, "404 page not found",
       false},
      {"dot-dot as the id", line("GET", "/" + t + "/audio/%2e%2e"), 404,
       "404 page not found", false},
      {"leading dot-dot", line("GET", "/../" + t + "/audio/abc"), 404, "404 page not found",
       false},
      {"doubled leading slash", line("GET", "//" + t + "/audio/abc"), 404,
       "404 page not found", false},
      {"doubled inner slash", line("GET", "/" + t + "//audio/abc"), 404,
       "404 page not found", false},
      {"doubled slash before the id", line("GET", "/" + t + "/audio//abc"), 404,
       "404 page not found", false},
      {"slash after the id", line("GET", a + "/"), 404, "404 page not found", false},
      {"capital in the id", line("GET", "/" + t + "/audio/aBc"), 404, "404 page not found",
       false},
      {"id of 65 characters", line("GET", "/" + t + "/audio/" + std::string(65, 'a')), 404,
       "404 page not found", false},
      {"encoded NUL in the id", line("GET", a + "%00"), 404, "404 page not found", false},
      {"encoded newline in the id", line("GET", a + "%0a"), 404, "404 page not found",
       false},
      {"kind in capitals", line("GET", "/" + t + "/Audio/abc"), 404, "404 page not found",
       false},
      {"unknown kind", line("GET", "/" + t + "/video/abc"), 404, "404 page not found",
       false},
      {"root", line("GET", "/"), 404, "404 page not found", false},
      {"asterisk target", line("GET", "*"), 404, "404 page not found", false},
      // Methods: refused before anything else is looked at.
      {"POST", net::testing::Request("POST", a, f.host, "", ""), 405, "method not allowed", false},
      {"PUT", net::testing::Request("PUT", a, f.host, "", "abc"), 405, "method not allowed",
       false},
      {"OPTIONS", line("OPTIONS", a), 405, "method not allowed", false},
      {"OPTIONS *", line("OPTIONS", "*"), 405, "method not allowed", false},
      {"DELETE", line("DELETE", a), 405, "method not allowed", false},
      {"lower-case get", line("get", a), 405, "method not allowed", false},
      {"POST with a wrong token and host", line("POST", "/x/audio/abc", "example.com"),
       405, "method not allowed", false},
  };
  // Each case opens its own connection, then sends a second request on it, so a reply that wrongly
  // closed the connection would fail the row.
  for (const auto& tc : cases) {
    // The site's count is cumulative over all rows, so only a rise during this row counts.
    size_t before = f.site.RequestCount();
    RawConn c(f.port);
    ASSERT_TRUE(c.Send(tc.Request)) << tc.Name;
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.Name;
    // Accepted rows are streamed from the site, whose handler above answers "abc" with 1000 bytes
    // of the pattern.
    if (tc.Status == 200) {
      EXPECT_EQ(r->status, 200) << tc.Name;
      EXPECT_EQ(r->body, Pattern(0, 1000)) << tc.Name;
    } else {
      ExpectErrorReply(*r, tc.Status, tc.Body, tc.Name);
    }
    // Refused rows must be answered before Client->OpenMedia is called, so the site sees nothing.
    EXPECT_EQ(f.site.RequestCount() > before, tc.SiteAsked) << tc.Name;
    // The connection stays usable after every such reply.
    ASSERT_TRUE(c.Send(f.Request("GET", "/nothing"))) << tc.Name;
    auto again = c.Read();
    ASSERT_TRUE(again) << tc.Name;
    EXPECT_EQ(again->status, 404) << tc.Name;
  }
  // Accepted rows stream without saving and refused rows never touch the cache, so both folders
  // stay empty.
  EXPECT_TRUE(f.FilesIn("audio").empty());
  EXPECT_TRUE(f.FilesIn("cover").empty());
}

// The HTTP layer rejects these before ServeHTTP runs. Each must get its status and then be closed
// by the server within 10 s.
TEST(Security, OversizedAndMalformedRequestsAreClosed) {
  MediaFixture f;
  struct Case {
    std::string Name, Request;
    int Status;
  } cases[] = {
      {"oversized header block",
       f.Request("GET", f.Audio("abc"), "X-Big: " + std::string(100000, 'x') + "\r\n"), 431},
      {"many header lines",
       f.Request("GET", f.Audio("abc"),
                 [] {
                   std::string s;
                   // Ten thousand short, distinct lines, about 120 KB in all. No single line is
                   // long, so only the count or total size can trip the 431.
                   for (int i = 0; i < 10000; ++i) s += "X-" + std::to_string(i) + ": y\r\n";
                   return s;
                 }()),
       431},
      {"no Host field", "GET " + f.Audio("abc") + " HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", f.Request("GET", f.Audio("abc"), "Host: " + f.host + "\r\n"), 400},
      {"broken escape", f.Request("GET", "/" + f.token + "/audio/%zz"), 400},
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
       400},
  };
  for (const auto& tc : cases) {
    RawConn c(f.port);
    c.Send(tc.Request);  // the server may close before it has read everything
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.Name;
    EXPECT_EQ(r->status, tc.Status) << tc.Name;
    EXPECT_TRUE(c.WaitClosed(10s)) << tc.Name;
  }
  // None of these requests reached the site, and the plain GET afterwards shows that closing them
  // left the listener serving.
  EXPECT_EQ(f.site.RequestCount(), 0u);
  // The server is still serving.
  EXPECT_EQ(f.Do("GET", "/").status, 404);
}

// Server::Start sets ReadHeaderTimeout to 10 s, so a header block that is still incomplete after
// 10 s must end in a close. The site must not be asked.
TEST(Security, TricklingClientIsClosedAfterTenSeconds) {
  MediaFixture f;
  const std::string req = f.Request("GET", f.Audio("abc"));
  RawConn c(f.port);
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // One byte every half second: the header block would take far longer than 10 s.
  for (size_t i = 0; i < req.size() - 4 && !closed; ++i) {
    if (!c.Send(req.substr(i, 1))) break;
    // Each wait both sets the half-second pace and notices a close as soon as it happens.
    closed = c.WaitClosed(500ms);
  }
  // If every byte went out before a close, the timeout must still close the connection within
  // another 30 s.
  if (!closed) closed = c.WaitClosed(30s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  // A small slack below 10 s allows for timing, but the close must come from the header timeout,
  // not from the trickle itself.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(f.site.RequestCount(), 0u);
}

TEST(Security, PausedReaderIsNotCutOff) {
  // Two streams at once, one from the cache (sendfile) and one passed through from the
  // site; both readers stop for 30 s in the middle and then read to the end.
  MediaFixture f;
  // 16 MiB is large enough that the server is still writing both replies when the readers stop.
  constexpr std::uint64_t kSize = 16 * 1024 * 1024;
  f.PutCached("audio", "cached.wav", Pattern(0, kSize));
  f.site.On("/api/stream/live", [&](const support::Request& r) { return AudioReply(r, kSize); });
  RawConn fromCache(f.port, 16 * 1024), fromSite(f.port, 16 * 1024);
  ASSERT_TRUE(fromCache.Send(f.Request("GET", f.Audio("cached"))));
  ASSERT_TRUE(fromSite.Send(f.Request("GET", f.Audio("live"))));
  // A first read from each connection shows that both replies were under way before the pause.
  std::string a = fromCache.ReadSome(4096), b = fromSite.ReadSome(4096);
  EXPECT_FALSE(a.empty());
  EXPECT_FALSE(b.empty());
  std::this_thread::sleep_for(30s);  // the pause itself is what is tested
  // Stops once the header block and all kSize body bytes are in, after 120 s in all, or when a
  // read yields nothing for 10 s.
  auto readToEnd = [&](RawConn& c, std::string& got) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      auto end = got.find("\r\n\r\n");
      // end + 4 skips the blank line. With a header block ending at offset 196, the reply is
      // complete at 200 + 16777216 bytes.
      if (end != std::string::npos && got.size() >= end + 4 + kSize) return;
      if (std::chrono::steady_clock::now() > deadline) return;
      auto more = c.ReadSome(1 << 20, 10s);
      if (more.empty()) return;  // closed, or nothing for 10 s
      got += more;
    }
  };
  readToEnd(fromCache, a);
  readToEnd(fromSite, b);
  for (auto* got : {&a, &b}) {
    auto end = got->find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(got->find("Content-Length: " + std::to_string(kSize)), std::string::npos);
    EXPECT_EQ(got->size() - end - 4, kSize);
    // EXPECT_TRUE on == keeps gtest from printing two 16 MiB strings when they differ.
    EXPECT_TRUE(got->substr(end + 4) == Pattern(0, kSize));
  }
  // Both connections are still open for further requests.
  EXPECT_FALSE(fromCache.WaitClosed(300ms));
  EXPECT_FALSE(fromSite.WaitClosed(300ms));
}

TEST(Security, TwoHundredConcurrentRangeRequestsAreAllAnswered) {
  MediaFixture f;
  constexpr std::uint64_t kSize = 4 * 1024 * 1024;
  const std::string file = Pattern(0, kSize);
  f.PutCached("audio", "many.mp3", file);
  std::vector<std::unique_ptr<RawConn>> conns;
  // All 200 requests are sent before any reply is read, so they are all in flight at once.
  for (int i = 0; i < 200; ++i) {
    conns.push_back(std::make_unique<RawConn>(f.port));
    // Starts step by 20000. The last, i = 199, covers 3980000-4045535, still below kSize =
    // 4194304, so every range lies inside the file.
    std::uint64_t start = static_cast<std::uint64_t>(i) * 20000;
    ASSERT_TRUE(conns.back()->Send(f.Request(
        "GET", f.Audio("many"),
        "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + 65535) + "\r\n")));
  }
  for (int i = 0; i < 200; ++i) {
    auto r = conns[static_cast<size_t>(i)]->Read();
    ASSERT_TRUE(r) << i;
    std::uint64_t start = static_cast<std::uint64_t>(i) * 20000;
    EXPECT_EQ(r->status, 206) << i;
    // For i = 1: "bytes 20000-85535/4194304".
    EXPECT_EQ(r->Header("Content-Range"), "bytes " + std::to_string(start) + "-" +
                                              std::to_string(start + 65535) + "/" +
                                              std::to_string(kSize));
    // The range end is inclusive, so each body is 65536 bytes.
    EXPECT_TRUE(r->body == file.substr(start, 65536)) << i;
  }
}

TEST(Security, NoDescriptorOrThreadRemainsAfterTenThousandRequests) {
  MediaFixture f;
  f.PutCached("audio", "abc.mp3", Pattern(0, 100000));
  f.site.On("/api/stream/live", [](const support::Request& r) { return AudioReply(r, 5000); });
  f.site.On("/api/cover/nope", support::Reply::Text(404, "no"));
  // Warm up: the site client's pool and the timers exist before counting.
  for (int i = 0; i < 20; ++i) {
    f.Do("GET", f.Audio("live"));
    f.Do("GET", f.Cover("nope"));
  }
  // Polls until both the "fd" and "task" counts are back at or below the baseline, since closed
  // connections and ended threads may take a while to go.
  auto settle = [](size_t fds, size_t tasks) {
    return support::Eventually([&] {
      return net::testing::CountProcEntries("fd") <= fds &&
             net::testing::CountProcEntries("task") <= tasks;
    });
  };
  // Threads and sockets the warm-up leaves behind for a while only raise the baseline.
  const size_t fds = net::testing::CountProcEntries("fd");
  const size_t tasks = net::testing::CountProcEntries("task");

  // Six kinds of request: a cached range, a conditional with a far-future date, an open-ended
  // streamed range, a cover the site answers with 404, a capitalised id, and a wrong token, which
  // both get 404.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {f.Audio("abc"), "Range: bytes=100-1099\r\n"},
      {f.Audio("abc"), "If-Modified-Since: Sun, 06 Nov 2094 08:49:37 GMT\r\n"},
      {f.Audio("live"), "Range: bytes=10-\r\n"},
      {f.Cover("nope"), ""},
      {"/" + f.token + "/audio/ABC", ""},
      {"/wrong/audio/abc", ""},
  };
  int done = 0;
  // Half on fresh connections (closed by the client, sometimes by reset), half kept alive.
  for (int i = 0; i < 5000; ++i) {
    // i % 6 cycles through the kinds, giving 833 full rounds plus two for 5000 requests.
    const auto& [path, headers] = kinds[static_cast<size_t>(i) % kinds.size()];
    RawConn c(f.port);
    ASSERT_TRUE(c.Send(f.Request("GET", path, headers)));
    ASSERT_TRUE(c.Read()) << i;
    // Every third connection (i = 0, 3, 6, …) is reset instead of closed, about 1667 of the 5000.
    if (i % 3 == 0) c.Reset();
    ++done;
  }
  // 50 kept-alive connections of 100 requests each make the second 5000.
  for (int k = 0; k < 50; ++k) {
    RawConn c(f.port);
    for (int i = 0; i < 100; ++i) {
      const auto& [path, headers] = kinds[static_cast<size_t>(i) % kinds.size()];
      ASSERT_TRUE(c.Send(f.Request("GET", path, headers)));
      ASSERT_TRUE(c.Read()) << k << "/" << i;
      ++done;
    }
  }
  EXPECT_EQ(done, 10000);
  // On failure, the current and baseline counts are printed side by side.
  EXPECT_TRUE(settle(fds, tasks)) << "fds " << net::testing::CountProcEntries("fd") << " (was "
                                  << fds << "), threads " << net::testing::CountProcEntries("task")
                                  << " (was " << tasks << ")";
}

TEST(Security, ServingEndingUnexpectedlyIsLogged) {
#ifdef _WIN32
  GTEST_SKIP() << "finds the listener through /proc/self/fd, which Windows has not";
#else
  log::Capture logs;
  MediaFixture f;
  // Break the listening socket underneath the server.
  int listener = net::testing::FindListener(f.port);
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RDWR);
  // accept fails on the server's own thread, so the log line appears asynchronously and is waited
  // for.
  support::Eventually([&] { return logs.Contains("media: server stopped: "); });
  // Exactly one report, carrying the failing call's name, from the OnServeError handler set in
  // Server::Start.
  EXPECT_EQ(logs.Count("media: server stopped: accept: "), 1u);
  // A graceful stop afterwards logs nothing more.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 2s);
  // A requested stop still succeeds after the listener broke. The count staying at 1 shows it does
  // not go through OnServeError.
  EXPECT_TRUE(f.srv->Shutdown(ctx));
  EXPECT_EQ(logs.Count("media: server stopped"), 1u);
#endif
}
