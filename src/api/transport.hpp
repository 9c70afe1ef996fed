// The HTTP transport under both of the client's HTTP clients: one libcurl multi handle,
// driven by its own thread, whose connection cache is the shared keep-alive pool.
//
// libcurl handles must not be shared between threads, so callers never touch them: a
// request is handed to the loop thread, and the caller waits for its response headers.
// The body then flows through a bounded buffer per request; when the buffer is full the
// loop pauses the transfer, and the reader resumes it by draining, so memory stays flat
// whatever the body's size. The reader drains by taking everything buffered at once in
// exchange for its own emptied buffer, so a relay copies each byte once and writes it on
// in large runs; a response holds at most two such buffers, one on each side.
// Cancelling the request's context wakes the loop, which removes the transfer at once.
//
// A chain of requests, where each depends on the reply before it, runs on the loop thread
// itself: the reply is read whole there and handed to the caller's step, which names the
// next request, so no request waits for a thread hand-off in either direction.
#pragma once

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
  std::string method = "GET";  // "GET" or "POST" (with an empty body)
  std::string url;
  std::string userAgent;
  std::vector<std::string> headers;  // "Name: value", sent besides User-Agent
  bool gzip = false;                 // ask for gzip and undo it on the way in
  // Limit for the whole exchange: connection, redirects, headers and the whole body.
  std::optional<std::chrono::milliseconds> overall;
};

// Where requests go through a proxy, read once from the environment: upper-case names
// before lower-case ones, the first non-empty value wins.
struct ProxyConfig {
  std::string http;     // HTTP_PROXY / http_proxy
  std::string https;    // HTTPS_PROXY / https_proxy
  std::string noProxy;  // NO_PROXY / no_proxy, as libcurl's CURLOPT_NOPROXY reads it
  static ProxyConfig FromEnvironment();
};

// A reply read whole, as a chain's step sees it.
struct WholeReply {
  // False when no response came; failure then says why, as "<Method> "<url>": <reason>".
  bool headersDone = false;
  int code = 0;
  std::string status;  // the whole status line without the protocol
  // The body, at most the chain's limit. The body of a status other than 200 is not read.
  std::string body;
  // Reading the body failed after the bytes in body, worded as a response's Read words it.
  std::optional<core::Error> failure;
};

// What a chain does after a step.
struct ChainNext {
  std::optional<HTTPRequest> request;  // none: the chain has ended well
  // When set, runs on the caller's thread before the request goes out (or before Chain
  // returns): for work that may have to wait, which must never hold up the loop thread.
  std::function<void()> first;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Fixed settings of the pool and of every request.
  static constexpr std::chrono::seconds kConnectTimeout{10};  // TCP connect and TLS handshake
  static constexpr std::chrono::seconds kKeepAlive{30};
  static constexpr std::chrono::seconds kHeaderTimeout{20};  // request sent -> headers complete
  static constexpr std::chrono::seconds kIdleTimeout{90};
  static constexpr long kMaxIdleConns = 4;
  static constexpr long kMaxRedirects = 10;
  static constexpr size_t kBodyBuffer = 256 * 1024;     // per response, before the transfer pauses
  static constexpr size_t kReceiveBuffer = 128 * 1024;  // libcurl's socket reads, per transfer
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

  // Runs first, then each request the step names, one after another. The step runs on
  // the loop thread with each reply and must be quick: every transfer waits meanwhile. Its
  // error ends the chain and is answered as it is. Cancelling ctx ends the chain with the
  // error Do or a response's Read would give. bodyLimit bounds each body that is read; a
  // gzip body (asked for by HTTPRequest::gzip) is undone whole once it is in, up to it.
  using ChainStep = std::function<core::Result<ChainNext>(WholeReply&&)>;
  core::Status Chain(const core::Context& ctx, HTTPRequest first, size_t bodyLimit, ChainStep step);

  struct Loop;
  struct Transfer;
  struct ChainState;

 private:
  Transport() = default;
  std::unique_ptr<Loop> loop_;
};

}  // namespace onyx::api
