// The HTTP transport under both of the client's HTTP clients, one back end per platform:
// libcurl (transport_posix.cpp: one multi handle driven by its own thread, whose
// connection cache is the shared keep-alive pool) and WinHTTP (transport_win.cpp: the
// system's pool, proxy settings and certificate store, in asynchronous mode).
//
// Callers never touch the platform's handles: a request is handed to the back end, and
// the caller waits for its response headers. The body then flows through a bounded buffer
// per request; when the buffer is full the back end stops reading, and the reader resumes
// it by draining, so memory stays flat whatever the body's size. The reader drains by
// taking everything buffered at once in exchange for its own emptied buffer, so a relay
// copies each byte once and writes it on in large runs; a response holds at most two such
// buffers, one on each side. Cancelling the request's context ends the caller's wait at
// once and stops the request.
//
// A reply that is wanted whole (a JSON document) can instead be gathered by the back end
// and waited for later, so that one caller keeps several requests in flight. Letting such
// a request go (its context ended, or its PendingReply gone) ends the wait at once too,
// but the reply is read to its end and dropped, within kSettleTime and kSettleBytes, so
// that its connection stays open for the next request.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace onyx::api {

struct HTTPRequest {
  std::string Method = "GET";  // "GET" or "POST" (with an empty body)
  std::string URL;
  std::string UserAgent;
  std::vector<std::string> Headers;  // "Name: value", sent besides User-Agent
  bool Gzip = false;                 // ask for gzip and undo it on the way in
  // Limit for the whole exchange: connection, redirects, headers and the whole body.
  std::optional<std::chrono::milliseconds> Overall;
};

// Where requests go through a proxy, read once from the environment: upper-case names
// before lower-case ones, the first non-empty value wins.
struct ProxyConfig {
  std::string HTTP;     // HTTP_PROXY / http_proxy
  std::string HTTPS;    // HTTPS_PROXY / https_proxy
  std::string NoProxy;  // NO_PROXY / no_proxy, as libcurl's CURLOPT_NOPROXY reads it
  static ProxyConfig FromEnvironment();
};

// An http or https URL with a host, in the form requests take it (scheme in lower case);
// nothing for anything else.
std::optional<std::string> NormalURL(std::string_view raw);

// A reply read whole.
struct WholeReply {
  // False when no response came; failure then says why, as "<Method> "<url>": <reason>".
  bool HeadersDone = false;
  int Code = 0;
  std::string Status;  // the whole status line without the protocol
  // The body, at most the limit it was read with; the body of a status other than 200 is
  // not read. A body that reached the limit was cut there.
  std::string Body;
  // The body was cut because the budget it was read with ran out (body then holds what
  // the budget granted).
  bool OverBudget = false;
  // Reading the body failed after the bytes in body, worded as a response's Read words it.
  std::optional<core::Error> Failure;
};

// Bytes that several whole replies may gather between them, so that requests kept in
// flight together stay within one bound however large each reply may be on its own. Any
// thread.
class BodyBudget {
 public:
  explicit BodyBudget(size_t bytes) : left_(bytes) {}
  // Takes up to n bytes of what is left; answers how many were granted.
  size_t Take(size_t n) {
    size_t left = left_.load(std::memory_order_relaxed);
    size_t granted;
    do {
      granted = std::min(n, left);
    } while (!left_.compare_exchange_weak(left, left - granted, std::memory_order_relaxed));
    return granted;
  }

 private:
  std::atomic<size_t> left_;
};

class Transport;

// A request started by Transport::Start. Destroying it abandons the request if it is still
// running.
class PendingReply {
 public:
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Waits for the whole reply. Cancelling the context the request was started with ends
  // the wait with the error Do or a response's Read would give. Once only.
  WholeReply Wait();

 private:
  friend class Transport;
  struct Impl;
  explicit PendingReply(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Fixed settings of the pool and of every request.
  static constexpr std::chrono::seconds kConnectTimeout{10};  // TCP connect and TLS handshake
  static constexpr std::chrono::seconds kKeepAlive{30};
  static constexpr std::chrono::seconds kHeaderTimeout{20};  // request sent -> headers complete
  static constexpr std::chrono::seconds kIdleTimeout{90};
  // Connections libcurl's pool holds, busy or idle: past it, a connection whose request has
  // ended is closed rather than kept. It must exceed what runs at once (a load's eight pages
  // beside streams, downloads and reports), or every page after the first few would open
  // a connection of its own.
  static constexpr long kMaxPoolConns = 16;
  static constexpr long kMaxRedirects = 10;
  // A whole reply the caller has let go is read to its end and dropped within these, so
  // its connection can be reused; past either it is stopped and the connection closed.
  static constexpr std::chrono::seconds kSettleTime{1};
  static constexpr size_t kSettleBytes = 256 * 1024;
  static constexpr size_t kBodyBuffer = 256 * 1024;     // per response, before the transfer pauses
  static constexpr size_t kReceiveBuffer = 128 * 1024;  // socket reads (libcurl), per transfer
  // Pause of the loop after a round that handed a media stream's bytes to its reader.
  static constexpr std::chrono::microseconds kStreamNap{150};

  static core::Result<std::shared_ptr<Transport>> Create(ProxyConfig proxy);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and waits for its final response headers (after redirects). The
  // response's body stays open until the response is destroyed. Transport errors,
  // including cancellation of ctx, come back as "<Method> "<url>": <reason>".
  core::Result<std::unique_ptr<Response>> Do(const core::Context& ctx, HTTPRequest req);

  // Starts the request and answers at once; its body (gzip undone, as HTTPRequest::gzip
  // asks) is gathered whole, up to bodyLimit bytes, for PendingReply::Wait. With a budget,
  // each byte gathered is also taken from it, and the body is cut where it runs out.
  std::unique_ptr<PendingReply> Start(const core::Context& ctx, HTTPRequest req, size_t bodyLimit,
                                      std::shared_ptr<BodyBudget> budget = nullptr);

  struct Loop;
  struct Transfer;

 private:
  Transport() = default;
  std::shared_ptr<Loop> loop_;
};

}  // namespace onyx::api
