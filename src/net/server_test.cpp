/*
 * Tests net::Server over real loopback sockets. Each test starts a TestServer with its own handler
 * and option tweaks, sends raw HTTP bytes through RawConn or RoundTrip, and checks the status,
 * headers, body framing and when the server closes the connection. Timing tests shrink the limit
 * under test to milliseconds and raise the others to an hour, so only the behaviour being checked
 * can end a connection. Latch lets a handler running on a connection thread signal the test
 * thread, and OnServeError messages are collected under a mutex. Tests that need POSIX
 * descriptors, /proc or thread limits are compiled out or skipped on Windows.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/event_stream.hpp"
#include "net/server.hpp"
#include "tests/support/http_client.hpp"
#ifndef _WIN32
#include "tests/support/no_threads.hpp"
#endif

using namespace onyx;
using namespace std::chrono_literals;
using net::testing::RawConn;
using net::testing::RoundTrip;

namespace {

// A server whose handler the test supplies.
struct TestServer {
  // headerLimit becomes ReadHeaderTimeout before tune runs, so tune can still override it or any
  // other option. OnServeError is set after tune, so tune cannot replace the collector. The
  // callback captures this, so a TestServer must stay where it was built for as long as Srv lives.
  explicit TestServer(net::Handler h, std::chrono::milliseconds headerLimit = 10s,
                      const std::function<void(net::Options&)>& tune = {}) {
    net::Options o;
    o.Handler = std::move(h);
    o.ReadHeaderTimeout = headerLimit;
    if (tune) tune(o);
    // Runs on the serving thread. It appends under Mu and notifies Cv so that a test can block
    // until the first error arrives.
    o.OnServeError = [this](const core::Error& e) {
      std::lock_guard lk(Mu);
      ServeErrors.push_back(e.Message());
      Cv.notify_all();
    };
    auto s = net::Server::Start("127.0.0.1", std::move(o));
    EXPECT_TRUE(s.has_value());
    Srv = std::move(*s);
  }
  std::uint16_t Port() const { return Srv->Port(); }
  // Builds a complete HTTP/1.1 GET head whose Host is the server's own address. extra must be
  // whole header lines, each ending in CRLF, because the final CRLF closes the block. For example,
  // Get("/c", "Connection: close\r\n") adds one field.
  std::string Get(std::string_view path, std::string_view extra = "") const {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + Srv->Addr() + "\r\n" +
           std::string(extra) + "\r\n";
  }

  // Guards ServeErrors. Cv is notified each time a message is appended.
  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<std::string> ServeErrors;
  std::unique_ptr<net::Server> Srv;
};

// Always declares a length of 5. For HEAD it writes nothing, so the head still announces 5 bytes
// and no body follows.
void Hello(net::ResponseWriter& w, net::Request& r) {
  w.Headers().Set("Content-Type", "text/plain");
  w.Headers().Set("Content-Length", "5");
  (void)w.Write(r.Method == "HEAD" ? "" : "hello");
}

// A one-shot latch for a handler to signal the test.
struct Latch {
  std::mutex Mu;
  std::condition_variable Cv;
  bool IsSet = false;
  void Set() {
    std::lock_guard lk(Mu);
    IsSet = true;
    Cv.notify_all();
  }
  // Returns false if the latch is not set within d. Tests clear IsSet themselves to reuse a latch
  // for another round.
  bool Wait(std::chrono::milliseconds d = 30s) {
    std::unique_lock lk(Mu);
    return Cv.wait_for(lk, d, [&] { return IsSet; });
  }
};

}  // namespace

TEST(Server, ListensOnLoopbackAndReportsItsAddress) {
  TestServer ts(Hello);
  EXPECT_EQ(ts.Srv->Addr(), "127.0.0.1:" + std::to_string(ts.Port()));
  EXPECT_NE(ts.Port(), 0);
}

#ifndef _WIN32
// WithoutNewThreads runs the second lambda while new threads cannot be created. Start must then
// fail with the EAGAIN text rather than crash. The test is skipped when the support code reports
// that it could not impose the limit.
TEST(Server, WithoutThreadsStartFailsWithAnError) {
  std::string got =
      support::WithoutNewThreads([] {},
                                 [] {
                                   net::Options o;
                                   o.Handler = Hello;
                                   auto s = net::Server::Start("127.0.0.1", std::move(o));
                                   return s ? std::string("started") : s.error().Message();
                                 });
  if (got.starts_with(support::kThreadsNotLimited)) GTEST_SKIP() << got;
  EXPECT_EQ(got, "serve: start peer watcher: " + std::generic_category().message(EAGAIN));
}
#endif

// Three requests run one after another, then two are pipelined in one send, so the handler count
// is 3 + 2 = 5. The Connection: close request comes last because it ends the connection.
TEST(Server, KeepAliveCarriesSeveralRequestsOnOneConnection) {
  std::atomic<int> calls = 0;
  TestServer ts([&](net::ResponseWriter& w, net::Request& r) {
    ++calls;
    Hello(w, r);
  });
  RawConn c(ts.Port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(ts.Get("/x")));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_FALSE(r->Header("Connection"));
    EXPECT_TRUE(r->Header("Date"));
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(c.Send(ts.Get("/a") + ts.Get("/b")));
  EXPECT_EQ(c.Read()->body, "hello");
  EXPECT_EQ(c.Read()->body, "hello");
  EXPECT_EQ(calls.load(), 5);
  // "Connection: close" is honoured and announced.
  ASSERT_TRUE(c.Send(ts.Get("/c", "Connection: close\r\n")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(10s));
}

// One connection walks through the framing cases in order: chunked when no length is set,
// Content-Length 0 when nothing is written, 204 refusing a body, and a write past the declared
// length refused. /short is sent last because an incomplete reply ends the connection.
TEST(Server, FramesBodiesByLengthChunksOrClose) {
  TestServer ts([](net::ResponseWriter& w, net::Request& r) {
    if (r.Path == "/chunked") {
      (void)w.Write("abc");
      (void)w.Write("");
      (void)w.Write("defg");
    } else if (r.Path == "/empty") {
      // nothing written: an empty 200
    } else if (r.Path == "/nocontent") {
      // A 204 carries no body, so the following Write reports failure.
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x"));
    } else if (r.Path == "/short") {
      w.Headers().Set("Content-Length", "10");
      (void)w.Write("abc");
    } else if (r.Path == "/long") {
      w.Headers().Set("Content-Length", "2");
      EXPECT_TRUE(w.Write("ab"));
      EXPECT_FALSE(w.Write("c"));
    }
  });
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send(ts.Get("/chunked")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "abcdefg");
  ASSERT_TRUE(c.Send(ts.Get("/empty")));
  r = c.Read();
  EXPECT_EQ(r->Header("Content-Length"), "0");
  EXPECT_EQ(r->body, "");
  ASSERT_TRUE(c.Send(ts.Get("/nocontent")));
  r = c.Read();
  EXPECT_EQ(r->status, 204);
  ASSERT_TRUE(c.Send(ts.Get("/long")));
  r = c.Read();
  EXPECT_EQ(r->body, "ab");
  // A reply shorter than its declared length cannot be completed: the connection ends.
  ASSERT_TRUE(c.Send(ts.Get("/short")));
  EXPECT_TRUE(c.WaitClosed(10s));

  // HTTP/1.0 without a length: the body ends with the connection.
  RawConn old(ts.Port());
  ASSERT_TRUE(old.Send("GET /chunked HTTP/1.0\r\n\r\n"));
  r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, "abcdefg");
  EXPECT_EQ(r->Header("Connection"), "close");
}

TEST(Server, HeadGetsHeadersOnly) {
  TestServer ts(Hello);
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: " + ts.Srv->Addr() + "\r\n\r\n"));
  // The HEAD reply announces Content-Length 5 without sending those bytes. The following GET
  // proves that the connection did not expect them.
  auto r = c.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), "5");
  // The connection stays usable: the next reply is not mixed with a stray body.
  ASSERT_TRUE(c.Send(ts.Get("/y")));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// seen is a copy of the request. Path is percent-decoded (%2F becomes '/', %20 a space), while
// Target and RawQuery keep their escapes. Header names match without regard to case, and repeated
// fields keep their order.
TEST(Server, RequestFieldsReachTheHandler) {
  net::Request seen;
  TestServer ts([&](net::ResponseWriter& w, net::Request& r) {
    seen = r;
    Hello(w, r);
  });
  // Both X-One and x-one land under one name, so Values("X-ONE") yields {"1", "2"}.
  ASSERT_TRUE(RoundTrip(ts.Port(), "GET /a%2Fb%20c?x=%41 HTTP/1.1\r\nHost: " + ts.Srv->Addr() +
                                       "\r\nX-One: 1\r\nx-one: 2\r\n\r\n"));
  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Target, "/a%2Fb%20c?x=%41");
  EXPECT_EQ(seen.Path, "/a/b c");
  EXPECT_EQ(seen.RawQuery, "x=%41");
  EXPECT_EQ(seen.Host, ts.Srv->Addr());
  EXPECT_EQ(seen.Headers.Values("X-ONE"), (std::vector<std::string_view>{"1", "2"}));

  // An absolute-form target names the host instead of the Host header.
  ASSERT_TRUE(RoundTrip(
      ts.Port(), "GET http://example.com:81/p HTTP/1.1\r\nHost: " + ts.Srv->Addr() + "\r\n\r\n"));
  EXPECT_EQ(seen.Host, "example.com:81");
  EXPECT_EQ(seen.Path, "/p");
}

TEST(Server, RefusesMalformedRequestsAndClosesTheConnection) {
  TestServer ts(Hello);
  const std::string host = "Host: " + ts.Srv->Addr() + "\r\n";
  struct Case {
    std::string Name, Request;
    int Status;
  } cases[] = {
      {"garbage", "BLAH\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"cut escape", "GET /a%2 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"authority form", "GET example.com:80 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"ftp target", "GET ftp://x/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n",
       400},
      {"bad content length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n", 400},
      {"HTTP/2.0 line", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"HTTP/1.1 with a trailing space", "GET / HTTP/1.1 \r\n" + host + "\r\n", 400},
      {"length and chunked both",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"two different lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"length list", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5, 6\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\n" + host + "X : a\r\n\r\n", 400},
      {"oversized header block",
       "GET / HTTP/1.1\r\n" + host + "X: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"bare line feeds", "GET / HTTP/1.1\nHost: " + ts.Srv->Addr() + "\n\n", 400},
      {"one bare line feed", "GET / HTTP/1.1\r\n" + host + "X: a\n\r\n", 400},
      {"bare line feed after a carriage return elsewhere",
       "GET / HTTP/1.1\r\n" + host + "X: a\r\r\n\n", 400},
  };
  // Each case uses a fresh connection because every refusal closes it. The oversized case sends a
  // 70000-byte field, above the default MaxHeaderBytes of 64 * 1024 = 65536, so it gets 431
  // instead of 400. Every refusal must carry a real reason phrase, not one starting with "status
  // code".
  for (const auto& tc : cases) {
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(tc.Request)) << tc.Name;
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.Name;
    EXPECT_EQ(r->status, tc.Status) << tc.Name;
    EXPECT_EQ(r->Header("Connection"), "close") << tc.Name;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8") << tc.Name;
    EXPECT_FALSE(r->reason.starts_with("status code")) << tc.Name << ": " << r->reason;
    EXPECT_TRUE(c.WaitClosed(10s)) << tc.Name;
  }
  // HTTP/1.0 may leave Host out.
  auto r = RoundTrip(ts.Port(), "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The header limit is 400ms. The slow client sends one byte and then waits up to 100ms, at most 40
// times. The elapsed-time check allows 20ms of slack below the limit to absorb clock granularity.
TEST(Server, HeaderBlockMustArriveWithinTheLimit) {
  TestServer ts(Hello, 400ms);
  // A client that trickles its header block is cut off once the limit has passed.
  RawConn slow(ts.Port());
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    if (!slow.Send("X")) break;
    closed = slow.WaitClosed(100ms);
  }
  EXPECT_TRUE(closed || slow.WaitClosed(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 380ms);

  // A connection that never sends anything is closed too.
  RawConn silent(ts.Port());
  // This connection is never written to, so it is closed by the default 2s FirstByteTimeout, well
  // within the 10s wait.
  EXPECT_TRUE(silent.WaitClosed(10s));

  // A kept-alive connection may stay idle far longer than the limit between requests.
  RawConn idle(ts.Port());
  ASSERT_TRUE(idle.Send(ts.Get("/1")));
  ASSERT_TRUE(idle.Read());
  // 1200ms is three times the header limit but far below the default two-minute IdleTimeout. The
  // header clock restarts only with the first byte of the next request.
  EXPECT_FALSE(idle.WaitClosed(1200ms));
  ASSERT_TRUE(idle.Send(ts.Get("/2")));
  auto r = idle.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The body and idle limits are both 300ms, and the header limit stays at 10s. Each POST declares
// 10 bytes but sends 3, so the body read can only end when its limit passes.
TEST(Server, BodyAndIdleConnectionsHaveTimeLimits) {
  TestServer ts(
      [](net::ResponseWriter& w, net::Request& r) {
        if (r.Path == "/ignore") return Hello(w, r);
        auto body = r.ReadBody(1 << 20);
        if (!body) return net::ReplyError(w, 400, body.error().Message());
        (void)w.Write("got:" + *body);
      },
      10s,
      [](net::Options& o) {
        o.ReadBodyTimeout = 300ms;
        o.IdleTimeout = 300ms;
      });
  const std::string host = "Host: " + ts.Srv->Addr() + "\r\n";
  // A body that stops short is given up once its limit has passed, whether the handler
  // reads it or the server drains it after the handler.
  for (std::string path : {"/read", "/ignore"}) {
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send("POST " + path + " HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(c.WaitClosed(30s)) << path;
  }
  // A kept-alive connection with no next request is closed after the idle limit.
  RawConn idle(ts.Port());
  ASSERT_TRUE(idle.Send(ts.Get("/ignore")));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.WaitClosed(30s));
}

namespace {

// Waits until n of conns have been closed by the server.
bool ClosedReach(const std::vector<std::unique_ptr<RawConn>>& conns, size_t n) {
  std::vector<bool> closed(conns.size());
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!closed[i]) closed[i] = conns[i]->WaitClosed(20ms);
    }
    if (static_cast<size_t>(std::count(closed.begin(), closed.end(), true)) >= n) return true;
  }
  return false;
}

}  // namespace

// With MaxConnections 2 and every limit set to an hour, only making room for a newcomer can close
// a connection.
TEST(Server, AFullServerClosesTheConnectionThatHasWaitedLongest) {
  // Connections that only wait: the one that came first goes first.
  {
    TestServer ts(Hello, std::chrono::hours(1), [](net::Options& o) {
      o.FirstByteTimeout = std::chrono::hours(1);
      o.MaxConnections = 2;
    });
    std::vector<std::unique_ptr<RawConn>> conns;
    for (size_t i = 0; i < 4; ++i) {
      conns.push_back(std::make_unique<RawConn>(ts.Port()));
      ASSERT_TRUE(conns.back()->Connected());
      // Accepted before the next one comes.
      for (auto until = std::chrono::steady_clock::now() + 30s;
           ts.Srv->Accepted() <= i && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
      }
      ASSERT_EQ(ts.Srv->Accepted(), i + 1);
      if (i >= 2) {
        EXPECT_TRUE(conns[i - 2]->WaitClosed(30s)) << i;
      }
    }
    // RoundTrip opens a fifth connection. Of conns[2] and conns[3], which are still open, conns[2]
    // has waited longer, so it makes the room.
    auto r = RoundTrip(ts.Port(), ts.Get("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(conns[2]->WaitClosed(30s));
  }

  // Each case opens 3 * kCap = 12 stalled connections. At least 2 * kCap = 8 must be closed so
  // that at most kCap stay open, and the extra normal request needs one more, which makes 9.
  constexpr size_t kCap = 4;
  const size_t threadsBefore = net::testing::CountProcEntries("task");
  TestServer ts(
      [](net::ResponseWriter& w, net::Request& r) {
        auto body = r.ReadBody(1 << 20);
        if (!body) return net::ReplyError(w, 400, body.error().Message());
        Hello(w, r);
      },
      std::chrono::hours(1),
      [](net::Options& o) {
        // No time limit ends a stalled peer here: only the room a new connection needs.
        o.FirstByteTimeout = std::chrono::hours(1);
        o.ReadBodyTimeout = std::chrono::hours(1);
        o.IdleTimeout = std::chrono::hours(1);
        o.MaxConnections = kCap;
      });
  const std::string host = "Host: " + ts.Srv->Addr() + "\r\n";
  struct Case {
    std::string Name;
    std::string Request;
    // Answered is true only for the keep-alive case, where each connection first gets a full reply
    // and then sits idle.
    bool Answered;  // the stalled request has a complete head and gets a reply first
  } cases[] = {
      {"silent", "", false},
      {"body declared, never sent", "POST / HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n",
       false},
      {"header block never ended", "GET / HTTP/1.1\r\n" + host, false},
      {"kept alive and idle", ts.Get("/"), true},
  };
  for (const auto& tc : cases) {
    std::vector<std::unique_ptr<RawConn>> stalled;
    for (size_t i = 0; i < 3 * kCap; ++i) {
      auto c = std::make_unique<RawConn>(ts.Port());
      ASSERT_TRUE(c->Connected()) << tc.Name;
      if (!tc.Request.empty()) {
        ASSERT_TRUE(c->Send(tc.Request)) << tc.Name;
      }
      if (tc.Answered) {
        auto r = c->Read();
        ASSERT_TRUE(r) << tc.Name;
        EXPECT_EQ(r->status, 200) << tc.Name;
      }
      stalled.push_back(std::move(c));
    }
    // Older ones made room for the newer ones.
    EXPECT_TRUE(ClosedReach(stalled, 2 * kCap)) << tc.Name;
    // Each open connection has a thread; the cap bounds them once the closed ones have
    // ended, whatever waits outside.
    auto threadsSettle = [&] {
      // Allows kCap connection threads plus 2 above the count taken before the server started;
      // with kCap 4 that is threadsBefore + 6. The check polls because closed connections' threads
      // take time to end.
      for (auto until = std::chrono::steady_clock::now() + 30s;
           std::chrono::steady_clock::now() < until;) {
        if (net::testing::CountProcEntries("task") <= threadsBefore + kCap + 2) return true;
        std::this_thread::yield();
      }
      return false;
    };
    EXPECT_TRUE(threadsSettle()) << tc.Name;
    RawConn normal(ts.Port());
    ASSERT_TRUE(normal.Send(ts.Get("/")));
    auto r = normal.Read();
    ASSERT_TRUE(r) << tc.Name;
    EXPECT_EQ(r->status, 200) << tc.Name;
    EXPECT_EQ(r->body, "hello") << tc.Name;
    // Its room came from one of those still open.
    EXPECT_TRUE(ClosedReach(stalled, 2 * kCap + 1)) << tc.Name;
    EXPECT_TRUE(threadsSettle()) << tc.Name;
  }
}

// With room for two, started has begun its second request by sending the first 10 bytes of it. Six
// silent connections then arrive, and only silent ones are evicted: started and one silent
// connection stay open, so 5 close. Sending the rest of the request must then still get a reply.
TEST(Server, SilentNewConnectionsMakeRoomBeforeOneThatHasBegunItsRequest) {
  TestServer ts(Hello, std::chrono::hours(1), [](net::Options& o) {
    o.FirstByteTimeout = std::chrono::hours(1);
    o.IdleTimeout = std::chrono::hours(1);
    o.MaxConnections = 2;
  });
  // Kept alive after one reply, then the next request begun: it has waited longer than
  // any of the silent ones that follow, and still keeps its place.
  RawConn started(ts.Port());
  ASSERT_TRUE(started.Send(ts.Get("/")));
  auto first = started.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  const std::string next = ts.Get("/");
  ASSERT_TRUE(started.Send(next.substr(0, 10)));
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<RawConn>(ts.Port()));
  EXPECT_TRUE(ClosedReach(silent, 5));
  ASSERT_TRUE(started.Send(next.substr(10)));
  auto second = started.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

TEST(Server, ASilentNewConnectionIsClosedLongBeforeTheHeaderLimit) {
  // FirstByteTimeout is 200ms and the header limit an hour, so only the first-byte limit can close
  // a connection here.
  TestServer ts(Hello, std::chrono::hours(1), [](net::Options& o) { o.FirstByteTimeout = 200ms; });
  // One that has begun its request has the whole header limit for the rest: it finishes
  // it after the silent one, opened later, has been closed.
  RawConn started(ts.Port());
  // Partial bytes count as a first byte, so this connection falls under the hour-long header limit
  // instead.
  ASSERT_TRUE(started.Send("GET / HT"));
  RawConn silent(ts.Port());
  EXPECT_TRUE(silent.WaitClosed(30s));
  ASSERT_TRUE(started.Send("TP/1.1\r\nHost: " + ts.Srv->Addr() + "\r\n\r\n"));
  auto r = started.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The handler flushes its head before it signals, so the test only drops the client once the
// request is in progress. WaitFor returning true means the context ended before 30s. Both an
// orderly close and a reset must cancel it.
TEST(Server, ContextEndsWhenTheClientGoesAway) {
  Latch started, ended;
  std::atomic<bool> sawCancel = false;
  TestServer ts([&](net::ResponseWriter& w, net::Request& r) {
    w.WriteHeader(200);
    (void)w.Flush();
    started.Set();
    sawCancel = r.Ctx.WaitFor(30s);
    ended.Set();
  });
  for (bool reset : {false, true}) {
    // The latches are reused across both rounds, so they are cleared before each one.
    started.IsSet = ended.IsSet = false;
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(ts.Get("/wait")));
    ASSERT_TRUE(started.Wait());
    if (reset) {
      c.Reset();
    } else {
      c.Close();
    }
    ASSERT_TRUE(ended.Wait());
    EXPECT_TRUE(sawCancel.load()) << "reset=" << reset;
  }
}

TEST(Server, ContextStaysLiveWhileTheClientWaits) {
  Latch done;
  // Starts true, so the test fails unless the handler ran and its 300ms wait ended without
  // cancellation.
  std::atomic<bool> cancelled = true;
  TestServer ts([&](net::ResponseWriter& w, net::Request& r) {
    cancelled = r.Ctx.WaitFor(300ms);
    Hello(w, r);
    done.Set();
  });
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send(ts.Get("/x")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(done.Wait());
  EXPECT_FALSE(cancelled.load());
}

// /small limits the body to 4 bytes, so the 5-byte body fails with 413 and the connection closes.
// /ignore leaves the body unread for the server to skip or refuse.
TEST(Server, RequestBodies) {
  TestServer ts([](net::ResponseWriter& w, net::Request& r) {
    if (r.Path == "/ignore") return Hello(w, r);
    size_t limit = r.Path == "/small" ? 4 : 1 << 20;
    auto body = r.ReadBody(limit);
    if (!body) return net::ReplyError(w, 413, body.error().Message());
    (void)w.Write("got:" + *body);
  });
  RawConn c(ts.Port());
  std::string host = "Host: " + ts.Srv->Addr() + "\r\n";
  ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nabcde"));
  EXPECT_EQ(c.Read()->body, "got:abcde");
  ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\n" + host +
                     "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(c.Read()->body, "got:abcde");
  // A body the handler leaves unread is skipped; the connection goes on.
  ASSERT_TRUE(c.Send("POST /ignore HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nabcde"));
  EXPECT_EQ(c.Read()->body, "hello");
  ASSERT_TRUE(c.Send(ts.Get("/ignore")));
  EXPECT_EQ(c.Read()->body, "hello");
  // Over the handler's limit: refused and the connection is closed.
  ASSERT_TRUE(c.Send("POST /small HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nabcde"));
  auto r = c.Read();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "request body too large\n");
  EXPECT_TRUE(c.WaitClosed(10s));

  // "Expect: 100-continue" gets its interim reply once the handler reads.
  RawConn e(ts.Port());
  ASSERT_TRUE(e.Send("POST /read HTTP/1.1\r\n" + host +
                     "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  r = e.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 100);
  ASSERT_TRUE(e.Send("xyz"));
  EXPECT_EQ(e.Read()->body, "got:xyz");

  // A large body the handler never reads is not drained: the connection closes.
  RawConn big(ts.Port());
  ASSERT_TRUE(big.Send("POST /ignore HTTP/1.1\r\n" + host + "Content-Length: 10000000\r\n\r\n"));
  r = big.Read();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(big.WaitClosed(10s));
}

TEST(Server, HandlerExceptionBecomes500) {
  // The exception escapes the handler before anything is written, and the client receives a 500
  // reply.
  TestServer ts([](net::ResponseWriter&, net::Request&) { throw std::runtime_error("boom"); });
  auto r = RoundTrip(ts.Port(), ts.Get("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
}

// The handler wakes at least every 50ms to check Ctx.Done, so a closed client ends it within about
// one wait. Events are pushed only after the head has arrived, which shows the head is flushed
// before any event.
TEST(Server, EventStreamDeliversEachEventAsItIsSent) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> queue;
  Latch ended;
  TestServer ts([&](net::ResponseWriter& w, net::Request& r) {
    net::EventStream es(w);
    for (;;) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 50ms, [&] { return !queue.empty(); });
      if (r.Ctx.Done()) break;
      if (queue.empty()) continue;
      auto ev = queue.front();
      queue.erase(queue.begin());
      lk.unlock();
      if (!es.Send(ev.first, ev.second)) break;
    }
    ended.Set();
  });
  auto push = [&](std::string name, std::string data) {
    std::lock_guard lk(mu);
    queue.emplace_back(std::move(name), std::move(data));
    cv.notify_all();
  };
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send(ts.Get("/events")));
  // Headers come at once, before any event.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    got += c.ReadSome(65536, 1s);
  }
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  push("cache:track", "\"abc\"");
  push("plays:status", "{\"pending\":1}\nsecond line");
  const std::string want1 = "event: cache:track\ndata: \"abc\"\n\n";
  // A payload containing a newline becomes one data: line for each of its lines.
  const std::string want2 = "event: plays:status\ndata: {\"pending\":1}\ndata: second line\n\n";
  while ((got.find(want1) == std::string::npos || got.find(want2) == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    got += c.ReadSome(65536, 1s);
  }
  EXPECT_NE(got.find(want1), std::string::npos) << got;
  EXPECT_NE(got.find(want2), std::string::npos) << got;
  c.Close();
  EXPECT_TRUE(ended.Wait());
}

// /slow declares 4 bytes, sends "sl" and blocks, so its head has already gone out. A 300ms
// Shutdown then has to give up with ErrDeadlineExceeded while the idle connection is closed.
TEST(Server, ShutdownClosesIdleWaitsForActiveAndHonoursItsDeadline) {
  Latch started, release;
  std::atomic<bool> finished = false;
  TestServer ts([&](net::ResponseWriter& w, net::Request& r) {
    if (r.Path == "/slow") {
      w.Headers().Set("Content-Length", "4");
      (void)w.Write("sl");
      started.Set();
      release.Wait();
      (void)w.Write("ow");
      finished = true;
      return;
    }
    Hello(w, r);
  });
  RawConn idle(ts.Port());
  ASSERT_TRUE(idle.Send(ts.Get("/x")));
  ASSERT_TRUE(idle.Read());
  RawConn active(ts.Port());
  ASSERT_TRUE(active.Send(ts.Get("/slow")));
  ASSERT_TRUE(started.Wait());

  // The deadline passes while the slow request runs: the error, and the request goes on.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  auto st = ts.Srv->Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrDeadlineExceeded()));
  EXPECT_TRUE(idle.WaitClosed(10s));
  // The listener is closed: new connections are refused.
  RawConn late(ts.Port());
  // The check passes as soon as any step fails: the connect, the send, or a reply within 2s.
  EXPECT_FALSE(late.Connected() && late.Send(ts.Get("/x")) && late.Read(false, 2s));

  // Releasing the handler lets it write "ow", so the reply completes its declared 4 bytes. Only
  // then does its connection close.
  release.Set();
  auto r = active.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  // Its header went out before the shutdown; the connection closes after the reply.
  EXPECT_TRUE(active.WaitClosed(10s));
  // Only once the handler has returned: the client may read the last bytes before then.
  EXPECT_TRUE(finished.load());
  // With the request over, a second Shutdown returns at once without error.
  auto [ctx2, cancel2] = core::WithTimeout(core::Context::Background(), 10s);
  // No request is left, so the second Shutdown returns success at once. Shutdown is not reported
  // through OnServeError either, so no error was collected.
  EXPECT_TRUE(ts.Srv->Shutdown(ctx2));
  EXPECT_TRUE(ts.ServeErrors.empty());
}

TEST(Server, ShutdownWaitsForTheActiveRequestToEnd) {
  Latch started, release;
  TestServer ts([&](net::ResponseWriter& w, net::Request& r) {
    started.Set();
    release.Wait();
    Hello(w, r);
  });
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send(ts.Get("/x")));
  ASSERT_TRUE(started.Wait());
  // Releases the handler 200ms after Shutdown has begun. Shutdown, with 30s to spare, must wait
  // for it and then succeed, and the reply must still reach the client.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(200ms);
    release.Set();
  });
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  EXPECT_TRUE(ts.Srv->Shutdown(ctx));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(Server, ReportsWhenServingEndsUnexpectedly) {
#ifdef _WIN32
  GTEST_SKIP() << "finds the listener through /proc/self/fd, which Windows has not";
#else
  // Calling shutdown on the listening descriptor makes the server's accept fail in a way it cannot
  // retry. The callback must fire exactly once, with a message starting "accept: ".
  TestServer ts(Hello);
  // Find the listening socket among our descriptors and break it underneath the server.
  int listener = net::testing::FindListener(ts.Port());
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RDWR);
  std::unique_lock lk(ts.Mu);
  ASSERT_TRUE(ts.Cv.wait_for(lk, 30s, [&] { return !ts.ServeErrors.empty(); }));
  EXPECT_EQ(ts.ServeErrors.size(), 1u);
  EXPECT_TRUE(ts.ServeErrors[0].starts_with("accept: ")) << ts.ServeErrors[0];
#endif
}

TEST(Server, CloseEndsRunningRequestsAndDestructionJoinsEverything) {
  Latch started;
  TestServer ts([&](net::ResponseWriter& w, net::Request& r) {
    started.Set();
    (void)r.Ctx.WaitFor(60s);
    Hello(w, r);
  });
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send(ts.Get("/x")));
  ASSERT_TRUE(started.Wait());
  auto t0 = std::chrono::steady_clock::now();
  // Destroying the server closes everything and cancels each request's context, so the 60s WaitFor
  // returns early. The destructor also joins every thread, and the whole step must finish in under
  // 30s.
  ts.Srv.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST(Server, RunningOutOfDescriptorsPausesAcceptingWithoutStopping) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a descriptor limit (RLIMIT_NOFILE), which Windows has not";
#else
  TestServer ts(Hello);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for exactly one more descriptor, the client's socket: the server cannot accept.
  int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  ASSERT_GT(next, spare);
  ::close(next);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  ::close(spare);
  auto c = std::make_unique<RawConn>(ts.Port());
  bool connected = c->Connected();
  bool sent = connected && c->Send(ts.Get("/x"));
  // The handshake completes in the kernel; accepting it fails until descriptors free up.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(sent);
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // An empty list shows that running out of descriptors paused accepting rather than ending it
  // through OnServeError.
  std::lock_guard lk(ts.Mu);
  EXPECT_TRUE(ts.ServeErrors.empty());
#endif
}
