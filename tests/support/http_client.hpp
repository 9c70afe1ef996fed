// A raw HTTP/1.1 client for tests: sends exactly the bytes a test gives (hostile ones
// included) over a loopback socket and reads replies byte by byte as the wire carries
// them, so tests see framing, headers and connection closes as they really are.
#pragma once

#ifndef _WIN32
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "net/socket_io.hpp"

namespace onyx::net::testing {

struct RawResponse {
  int status = 0;       // 0: no reply could be read
  std::string version;  // "HTTP/1.1"
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (core::EqualFoldASCII(k, name)) return v;
    }
    return std::nullopt;
  }
  size_t HeaderCount(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers) n += core::EqualFoldASCII(k, name) ? 1 : 0;
    return n;
  }
  // Whether the server keeps the connection open after this reply.
  bool KeepAlive() const {
    auto c = Header("Connection");
    if (c && core::EqualFoldASCII(*c, "close")) return false;
    return version == "HTTP/1.1" || (c && core::EqualFoldASCII(*c, "keep-alive"));
  }
};

// A request as a well-behaved client writes it: the request line, Host, the header lines
// given (each ending in CRLF) and, with a body, its Content-Length and the body.
inline std::string Request(std::string_view method, std::string_view target, std::string_view host,
                           std::string_view headers = "",
                           std::optional<std::string_view> body = std::nullopt) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host);
  r.append("\r\n");
  if (body) r.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  r.append(headers).append("\r\n");
  if (body) r.append(*body);
  return r;
}

class RawConn {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RawConn(std::uint16_t port, int recvBuf = 0) : port_(port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = detail::ConnectTCP(sa, recvBuf);
    connected_ = fd_ != detail::kNoSock;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  detail::Sock Fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      iovec v{const_cast<char*>(data.data()), data.size()};
      return static_cast<bool>(detail::SendAll(fd_, std::span(&v, 1)));
    }
    return true;
  }

  void Close() {
    detail::Close(fd_);
    fd_ = detail::kNoSock;
  }
  // Closes at once with a reset (SO_LINGER 0), as a browser dropping a request may.
  void Reset() {
    detail::ResetOnClose(fd_);
    Close();
  }

  // Reads one reply. head: the request was HEAD, so no body follows the header.
  std::optional<RawResponse> Read(bool head = false,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    deadline_ = Clock::now() + timeout;
    RawResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string_view head_block(buf_.data(), end);
    size_t lineEnd = head_block.find("\r\n");
    std::string_view status = head_block.substr(0, lineEnd);
    if (!status.starts_with("HTTP/1.") || status.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status.substr(9, 3)));
    r.version = std::string(status.substr(0, 8));
    r.reason = std::string(status.size() > 13 ? status.substr(13) : "");
    size_t pos = lineEnd == std::string_view::npos ? head_block.size() : lineEnd + 2;
    while (pos < head_block.size()) {
      size_t e = head_block.find("\r\n", pos);
      if (e == std::string_view::npos) e = head_block.size();
      auto line = head_block.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        auto v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      }
      pos = e + 2;
    }
    buf_.erase(0, end + 4);
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    auto te = r.Header("Transfer-Encoding");
    if (te && core::EqualFoldASCII(*te, "chunked")) {
      r.chunked = true;
      for (;;) {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        if (!need(n + 2)) return std::nullopt;
        r.body.append(buf_, 0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
    } else if (auto cl = r.Header("Content-Length")) {
      size_t n = std::stoul(*cl);
      if (!need(n)) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Reads up to n body bytes that the test consumes itself (slow readers).
  std::string ReadSome(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    deadline_ = Clock::now() + timeout;
    if (buf_.empty()) fill();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // Exactly n bytes, fewer only when the server closes first or timeout passes.
  std::string ReadExactly(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    deadline_ = Clock::now() + timeout;
    need(n);
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // Sends a well-formed request for target on this connection and reads the reply; a
  // failed exchange gives a reply with status 0.
  RawResponse Ask(std::string_view method, std::string_view target, std::string_view headers = "",
                  std::optional<std::string_view> body = std::nullopt) {
    if (!Send(Request(method, target, "127.0.0.1:" + std::to_string(port_), headers, body)))
      return {};
    return Read(method == "HEAD").value_or(RawResponse{});
  }

  // Everything up to the server's close (or timeout), buffered bytes included.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    deadline_ = Clock::now() + timeout;
    while (readOnce() == kData) {
    }
    return std::exchange(buf_, std::string());
  }

  // True when the server closes the connection (EOF or reset) within timeout, all data
  // before the close being dropped.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    deadline_ = Clock::now() + timeout;
    for (;;) {
      auto r = readOnce();
      if (r == kClosed) return true;
      if (r == kTimeout) return false;
      buf_.clear();
    }
  }

 private:
  enum ReadResult { kData, kClosed, kTimeout };

  ReadResult readOnce() {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return kTimeout;
    pollfd p = detail::PollIn(fd_);
    if (detail::Poll(&p, 1, static_cast<int>(left)) <= 0) return kTimeout;
    char tmp[65536];
    auto n = detail::Recv(fd_, tmp, sizeof tmp, false);
    if (n <= 0) return kClosed;
    buf_.append(tmp, static_cast<size_t>(n));
    return kData;
  }
  bool fill() { return readOnce() == kData; }
  bool need(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }

  std::uint16_t port_;
  detail::Sock fd_ = detail::kNoSock;
  bool connected_ = false;
  std::string buf_;
  Clock::time_point deadline_;
};

// One request on a fresh connection.
// A write the server cut short (it answered early and closed, for example on a body it
// refuses by its declared length) still leaves that answer to read, as a browser reads it.
inline std::optional<RawResponse> RoundTrip(std::uint16_t port, std::string_view request,
                                            bool head = false) {
  RawConn c(port);
  if (!c.Connected()) return std::nullopt;
  c.Send(request);
  return c.Read(head);
}

#ifndef _WIN32
// This process's listening socket on 127.0.0.1:port, or -1 (to break it underneath a
// server).
inline int FindListener(std::uint16_t port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int acc = 0;
    socklen_t alen = sizeof acc;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        sa.sin_family == AF_INET && ntohs(sa.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &alen) == 0 && acc) {
      return fd;
    }
  }
  return -1;
}
#endif

// Counts the entries of a /proc/self folder ("fd", "task").
inline size_t CountProcEntries(const char* which) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(std::string("/proc/self/") + which, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace onyx::net::testing
