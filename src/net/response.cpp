/*
 * Builds HTTP/1.1 replies straight onto a connection's socket. WriteHeader fixes the status,
 * chooses the framing from Content-Length, method, status and version, and serializes the status
 * line and fields into pending_. Write and SendFile send pending_ together with the first body
 * bytes, either framed as chunks or counted against the declared length. finish sends the last
 * chunk and decides whether the connection must close. A failed send is kept in failed_, and every
 * later Write, SendFile, Flush or finish returns it.
 */
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <iterator>
#include <mutex>
#include <span>
#include <vector>

#include "net/http_date.hpp"
#include "net/response.hpp"
#include "net/socket_io.hpp"

namespace onyx::net {

namespace {


// Names that are empty, contain a space, a control byte, a non-ASCII byte or a colon are rejected,
// and the field is skipped when serialized.
bool ValidFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Field values never carry a line break onto the wire, whatever a handler put there.
void AppendValue(std::string& out, std::string_view v) {
  for (char c : v) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

// The Date field, formatted once per second.
std::string NowHttpDate() {
  // Shared by all threads under mu. A copy is returned so the cached string can change once the
  // lock is released.
  static std::mutex mu;
  static std::int64_t cachedSec = -1;
  static std::string cached;
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::lock_guard lk(mu);
  if (sec != cachedSec) {
    cached = FormatHTTPDate(sec);
    cachedSec = sec;
  }
  return cached;
}

std::optional<std::int64_t> ParseLength(std::string_view v) {
  std::int64_t n = 0;
  if (v.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Only plain decimal digits pass. For "12a" the parse stops at 'a'; "-5" is caught by n < 0; an
  // overflow sets ec. Each of these gives nullopt.
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

// An unknown code gives "", and WriteHeader then writes "status code N" as the reason.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

void ResponseWriter::WriteHeader(int status) {
  if (headerWritten_) return;
  // For example, 42 and 1000 both become 500.
  if (status < 100 || status > 999) status = 500;
  headerWritten_ = true;
  status_ = status;

  bodyAllowed_ = !(status < 200 || status == 204 || status == 304);
  declared_ = -1;
  // A valid length is kept as the frame when a body is allowed. An invalid one is always removed.
  // A valid one on a HEAD reply stays on the wire even for 204 or 304, but is removed from other
  // no-body replies.
  if (auto cl = header_.Get("Content-Length")) {
    if (auto n = ParseLength(*cl); n && bodyAllowed_) {
      declared_ = *n;
    } else if (!head_ || !n) {
      header_.Del("Content-Length");  // meaningless here; never send a wrong frame
    }
  }
  // A handler's own Transfer-Encoding never goes out; chunked is set again below only when chosen.
  header_.Del("Transfer-Encoding");
  if (head_ || !bodyAllowed_) {
    framing_ = Framing::kNone;
  } else if (declared_ >= 0) {
    framing_ = Framing::kLength;
  } else if (version_ >= 11) {
    framing_ = Framing::kChunked;
  } else {
    // For HTTP/1.0 without a length, the body ends when the connection closes.
    framing_ = Framing::kClose;
  }

  if (clientWantsClose_ || framing_ == Framing::kClose ||
      (shuttingDown_ && shuttingDown_->load())) {
    closeAfter_ = true;
  }
  if (!header_.Has("Date")) header_.Set("Date", NowHttpDate());
  // HTTP/1.0 closes by default, so keeping its connection needs an explicit keep-alive; HTTP/1.1
  // needs no field.
  header_.Del("Connection");
  if (closeAfter_) {
    header_.Set("Connection", "close");
  } else if (version_ < 11) {
    header_.Set("Connection", "keep-alive");
  }
  if (framing_ == Framing::kChunked) header_.Set("Transfer-Encoding", "chunked");

  auto reason = StatusText(status);
  pending_.clear();
  pending_.reserve(256);
  // For example, 599 gives "HTTP/1.1 599 status code 599".
  fmt::format_to(std::back_inserter(pending_), "HTTP/1.1 {:03} {}\r\n", status,
                 reason.empty() ? fmt::format("status code {}", status) : std::string(reason));
  for (const auto& [k, v] : header_.Fields()) {
    if (!ValidFieldName(k)) continue;
    pending_ += k;
    pending_ += ": ";
    AppendValue(pending_, v);
    pending_ += "\r\n";
  }
  pending_ += "\r\n";
}

core::Status ResponseWriter::fail(core::Error e) {
  failed_ = e;
  closeAfter_ = true;
  return core::Fail(std::move(e));
}

core::Status ResponseWriter::sendPending(bool more) {
  // pending_ is cleared even when the send fails, so the header is never sent twice.
  if (pending_.empty()) return {};
  iovec v{pending_.data(), pending_.size()};
  auto st = detail::SendAll(fd_, std::span(&v, 1), more);
  pending_.clear();
  if (!st) return fail(st.error());
  return {};
}

core::Status ResponseWriter::Write(std::string_view data) { return Write(std::span(&data, 1)); }

core::Status ResponseWriter::Write(std::span<const std::string_view> data) {
  if (!headerWritten_) WriteHeader(200);
  if (failed_) return core::Fail(*failed_);
  std::uint64_t size = 0;
  for (auto part : data) size += part.size();
  // An empty write must not become a chunk, because "0\r\n" would end a chunked body; it also
  // leaves the header held back. The error is returned without fail, so the connection stays
  // usable.
  if (framing_ == Framing::kNone || size == 0) {
    if (!head_ && !bodyAllowed_ && size > 0) {
      return core::Fail(
          core::Error("http: request method or response status code does not allow body"));
    }
    return {};  // a HEAD reply drops its body
  }
  // Refused whole and before sending: with 10 declared and 8 written, a 3-byte write sends
  // nothing.
  if (framing_ == Framing::kLength && written_ + size > static_cast<std::uint64_t>(declared_)) {
    return core::Fail(core::Error("http: wrote more than the declared Content-Length"));
  }
  char chunkHead[24];
  size_t chunkHeadLen = 0;
  if (framing_ == Framing::kChunked) {
    // For 300 bytes this gives "12c\r\n"; 24 bytes fit 16 hex digits plus CRLF.
    auto r = fmt::format_to_n(chunkHead, sizeof chunkHead, "{:x}\r\n", size);
    chunkHeadLen = r.size;
  }
  // One chunk (or run of body) for all the parts, gathered by the kernel; the usual single
  // part needs no allocation.
  iovec few[4];
  std::vector<iovec> many;
  std::span<iovec> parts(few);
  // There are three slots besides the data (header, chunk head, trailing CRLF), so one part fits
  // the 4 on the stack while two parts need 5.
  if (data.size() + 3 > std::size(few)) {
    many.resize(data.size() + 3);
    parts = many;
  }
  size_t k = 0;
  parts[k++] = {pending_.data(), pending_.size()};
  parts[k++] = {chunkHead, chunkHeadLen};
  for (auto part : data) parts[k++] = {const_cast<char*>(part.data()), part.size()};
  // Zero length unless chunked.
  parts[k++] = {const_cast<char*>("\r\n"), framing_ == Framing::kChunked ? 2u : 0u};
  auto st = detail::SendAll(fd_, parts.first(k));
  pending_.clear();
  if (!st) return fail(st.error());
  // Counts body bytes only, without framing.
  written_ += size;
  return {};
}

core::Status ResponseWriter::SendFile(int fd, std::uint64_t offset, std::uint64_t count) {
  if (!headerWritten_) WriteHeader(200);
  if (failed_) return core::Fail(*failed_);
  // Unlike Write, a no-body status gives success here.
  if (framing_ == Framing::kNone || count == 0) return {};
  if (framing_ == Framing::kLength && written_ + count > static_cast<std::uint64_t>(declared_)) {
    return core::Fail(core::Error("http: wrote more than the declared Content-Length"));
  }
  if (framing_ == Framing::kChunked) {
    // Rides in the same send as any held-back header.
    pending_ += fmt::format("{:x}\r\n", count);
  }
  if (auto st = sendPending(true); !st) return st;
  // The chunk head already promised count bytes, so a short file leaves the connection unusable.
  if (auto st = detail::SendFileRange(fd_, fd, offset, count); !st) return fail(st.error());
  written_ += count;
  if (framing_ == Framing::kChunked) {
    pending_ = "\r\n";
    if (auto st = sendPending(false); !st) return st;
  }
  return {};
}

core::Status ResponseWriter::Flush() {
  if (!headerWritten_) WriteHeader(200);
  if (failed_) return core::Fail(*failed_);
  return sendPending(false);
}

// Does nothing once failed. It never calls WriteHeader, so a handler that fixed no status sends
// nothing. With failed_ set, finish returns the error and no last chunk goes out.
void ResponseWriter::Abort() {
  if (failed_) return;
  // A status line already fixed still goes out: the client learns what it was being sent
  // and then that it did not get all of it. Without one, the connection just closes.
  if (headerWritten_) (void)sendPending(false);
  // A failed send above has already put its own error here.
  if (!failed_) failed_ = core::Error("http: reply aborted by the handler");
  closeAfter_ = true;
}

// Marks the header as written so later WriteHeader calls are ignored and writes through the writer
// send nothing; the held-back header is dropped.
int ResponseWriter::Hijack() {
  hijacked_ = true;
  headerWritten_ = true;
  closeAfter_ = true;
  framing_ = Framing::kNone;
  pending_.clear();
  return fd_;
}

core::Status ResponseWriter::finish() {
  if (hijacked_) return {};
  if (!headerWritten_) {
    // A handler that wrote nothing sends an empty 200.
    if (!header_.Has("Content-Length")) header_.Set("Content-Length", "0");
    WriteHeader(200);
  }
  if (failed_) return core::Fail(*failed_);
  if (framing_ == Framing::kChunked) pending_ += "0\r\n\r\n";
  // For example, 100 declared and 60 written means the client waits for 40 bytes, so the
  // connection closes. Writing more than declared is impossible because Write refuses it.
  if (framing_ == Framing::kLength && written_ != static_cast<std::uint64_t>(declared_)) {
    closeAfter_ = true;  // the client waits for bytes that will not come: end it
  }
  return sendPending(false);
}

// Once the header is fixed, the field changes and the status have no effect, and the message is
// written as body of the reply already under way. The write's result is ignored.
void ReplyError(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.Headers();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body += '\n';
  // "Not found" gives a 10-byte body with its line feed, so the length is "10".
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace onyx::net
