// A small HTTP/1.1 server for loopback use: one thread per connection from its first
// byte on (a thread whose connection has ended waits briefly to take the next one),
// keep-alive, and a graceful Shutdown. Time limits: for a request's header block, for
// reading its body, and for an idle kept-alive connection; none for writing a reply (a
// reply may stream for as long as it needs, a client may pause reading for minutes). Open
// connections are capped: at the cap, the connection that has waited longest without
// completing a request (silent, still sending its header block or its body, or kept alive
// and idle) is closed to make room for the next one, new connections that have sent
// nothing first, so slow, idle or hostile peers can neither pile up threads nor keep out a
// client that sends its request at once. Connections whose request is being handled are
// never closed for room; when all of them are, new ones wait in the listen queue.
//
//   net::Options o;
//   o.handler = [](net::ResponseWriter& w, net::Request& r) { ... };
//   auto srv = net::Server::Start("127.0.0.1", std::move(o));   // port chosen by the system
//   (*srv)->Addr();                                               // "127.0.0.1:PORT"
//
// Requests the parser refuses get "400 Bad Request" (an oversized header block "431
// Request Header Fields Too Large", another HTTP version "505 HTTP Version Not
// Supported") and the connection is closed; a header block not complete within the limit
// closes the connection without a reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/request.hpp"
#include "net/response.hpp"

namespace onyx::net {

// Runs on the connection's thread, one request at a time per connection. What it has not
// sent when it returns is completed then (an empty 200 when it wrote nothing).
using Handler = std::function<void(ResponseWriter&, Request&)>;

struct Options {
  net::Handler Handler;
  // From the moment a connection is accepted, or the first byte of a further request on
  // a kept-alive connection, until the header block is complete.
  std::chrono::milliseconds ReadHeaderTimeout = std::chrono::seconds(10);
  // How long a new connection may stay silent before its first byte (within the header
  // limit): a client that connects means to send at once, and a silent one holds a slot.
  std::chrono::milliseconds FirstByteTimeout = std::chrono::seconds(2);
  // From the moment the body is first asked for (or drained after the handler) until it
  // is complete; past it the body read fails and the connection ends.
  std::chrono::milliseconds ReadBodyTimeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds IdleTimeout = std::chrono::minutes(2);
  // Connections open at once, each with its thread.
  std::size_t MaxConnections = 256;
  std::uint32_t MaxHeaderBytes = 64 * 1024;
  // Called once, from the serving thread, when accepting connections fails for good
  // (not when Shutdown or Close ends it).
  std::function<void(const core::Error&)> OnServeError;
};

// A listening TCP socket, bound before serving starts so that its address can be known
// (and put into the handler's state) before the first request can arrive.
class Listener {
 public:
  // Listens on ip:port; port 0 lets the system pick one. Fails with "listen: <cause>".
  static core::Result<Listener> Listen(std::string_view ip, std::uint16_t port = 0);
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  // The local address, "127.0.0.1:PORT".
  const std::string& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }

 private:
  friend class Server;
  Listener(std::intptr_t fd, std::string addr, std::uint16_t port)
      : fd_(fd), addr_(std::move(addr)), port_(port) {}
  std::intptr_t fd_;  // a descriptor, or a SOCKET on Windows
  std::string addr_;
  std::uint16_t port_;
};

class Server {
 public:
  // Serves the listener's connections from a thread of its own.
  static core::Result<std::unique_ptr<Server>> Serve(Listener l, Options opts);
  // Listen, then Serve.
  static core::Result<std::unique_ptr<Server>> Start(std::string_view ip, Options opts);

  // Close, then waits for every connection thread to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The listener's local address, "127.0.0.1:PORT".
  const std::string& Addr() const;
  std::uint16_t Port() const;
  // Connections accepted so far (to see keep-alive at work from the server's side).
  std::uint64_t Accepted() const;

  // Stops gracefully: the listener closes at once, idle connections are closed, and the
  // call waits until every active request has ended and its connection has closed, or
  // until ctx ends, whichever is first. In the second case it answers ctx's error and
  // the requests still running go on; they end with their reply.
  core::Status Shutdown(const core::Context& ctx);

  // Stops at once: the listener and every connection are closed and every request's
  // Context is cancelled. Does not wait for the handlers to return.
  void Close();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace onyx::net
