// An in-process HTTP/1.1 site for tests: the program's own server (net::Server) on
// 127.0.0.1 at a port the system picks, answering from replies each test scripts per path.
//
//   support::TestSite site;
//   site.On("GET", "/api/tracks?sort=newest&page=1", support::Reply::JSON(R"({"tracks":[]})"));
//   site.On("/api/stream/abc", [](const support::Request& r) {     // any method
//     support::Reply rep = support::Reply::Text(206, "partial");
//     rep.headerDelay = 100ms;                                      // hold the headers back
//     return rep;
//   });
//   site.OnAny([](const support::Request&) { return support::Reply::Text(418, "teapot"); });
//   auto client = api::Client::New(site.URL(), "ua");               // "http://127.0.0.1:PORT"
//   ...
//   EXPECT_EQ(site.Requests().at(0).Header("User-Agent"), "ua");
//
// A route's target is either a path with its query ("/a?b=1"), which must match exactly,
// or a bare path ("/a"), which matches any query. Exact targets win over bare paths, a
// route with a method over one without; then the OnAny handler; else 404.
//
// Constructing a site removes the proxy variables (HTTP_PROXY, http_proxy, HTTPS_PROXY,
// https_proxy, ALL_PROXY, all_proxy) from this process's environment when they are set:
// test traffic must go straight to 127.0.0.1, never through a proxy of the machine the
// tests run on. A test about proxies sets them again after making its sites.
//
// Handlers run on the connection's own thread. A handler that blocks must watch
// Request::stop, which ends when the site stops; every delay the site itself makes does.
// The destructor stops the site: it closes the listener and every open connection, even
// ones in the middle of a delay, and joins every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"

namespace onyx::support {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the site received it.
struct Request {
  std::string method;
  std::string target;  // as sent: origin form "/p?q", or absolute form through a proxy
  Headers headers;     // in arrival order, names as sent
  std::string body;
  core::Context stop;      // ends when the site stops
  std::uint64_t conn = 0;  // the connection it came on: same number, same connection

  // First value of a header, name matched case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
  // Target without its query.
  std::string Path() const;
};

// What the site answers. Every field has a plain default: 200, an empty body, the
// true Content-Length, no delays.
struct Reply {
  int status = 200;
  std::string reason;  // empty: the standard reason phrase for status
  Headers headers;     // sent as given, after the status line
  std::string body;

  // A generated body of streamSize bytes instead of body, produced in chunks as it is
  // sent, so large bodies cost no memory. fill(offset, out, n) writes bytes offset.. of it.
  std::uint64_t streamSize = 0;
  std::function<void(std::uint64_t offset, char* out, size_t n)> stream;

  // Content-Length to declare instead of the true length: a lie, shorter or longer.
  // After a lie, or a drop, the connection is closed.
  std::optional<std::uint64_t> contentLength;
  bool noContentLength = false;  // body delimited by closing the connection
  bool chunked = false;          // Transfer-Encoding: chunked (16 KiB chunks)
  bool close = false;            // Connection: close, then close

  // Compress the body when the request's Accept-Encoding names gzip (Content-Encoding
  // and the compressed length are added then).
  bool gzip = false;

  std::chrono::milliseconds headerDelay{0};   // wait before sending anything
  std::chrono::milliseconds midBodyDelay{0};  // wait once after half of the body
  // Close the connection after this many body bytes (the headers go out whole).
  std::optional<std::uint64_t> dropAfter;

  static Reply Text(int status, std::string body,
                    std::string contentType = "text/plain; charset=utf-8");
  static Reply JSON(std::string body, int status = 200);
  // status 301/302/303/307/308 with a Location header.
  static Reply Redirect(int status, std::string location);
  // A generated body of size bytes: byte i is PatternByte(i).
  static Reply Pattern(std::uint64_t size, std::string contentType = "application/octet-stream");
  static char PatternByte(std::uint64_t i);
};

// text compressed whole, as a gzip member (or, with gzip false, a zlib stream).
std::string Compress(std::string_view text, bool gzip = true);

using Handler = std::function<Reply(const Request&)>;

class TestSite {
 public:
  TestSite();  // listening when it returns
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string URL() const;
  std::uint16_t Port() const;

  // Routes; a later route for the same method and target replaces the earlier one.
  void On(std::string method, std::string target, Handler h);
  void On(std::string method, std::string target, Reply r);
  void On(std::string target, Handler h) { On("", std::move(target), std::move(h)); }
  void On(std::string target, Reply r) { On("", std::move(target), std::move(r)); }
  // Answers every request that no route matches.
  void OnAny(Handler h);

  // Every request received so far, in order of arrival (complete requests only).
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Blocks until at least n requests have arrived or timeout passes; true when they have.
  bool WaitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Blocks until at least n regular replies (status, headers and a body of declared
  // length, no delays cut short) have been handed whole to their sockets, or timeout
  // passes; true when they have.
  bool WaitForReplies(size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Regular replies (as WaitForReplies counts them) whose sending failed because the
  // client closed the connection first.
  size_t BrokenCount() const;
  // Connections that have carried a request so far (to see keep-alive at work).
  size_t ConnectionCount() const;
  // Connections accepted so far, whether or not they carried a request.
  size_t AcceptedCount() const;

  // Closes the listener and all connections and joins every thread. Idempotent.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace onyx::support
