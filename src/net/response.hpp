// The reply under construction. A handler sets header fields, then writes the status and
// the body; bytes go to the socket as they are written (nothing is held back beyond the
// header, which rides along with the first body bytes), so a body of any size streams.
//
// Framing follows the header fields when the status line goes out: a "Content-Length"
// the handler set frames the body (writing more fails; writing less ends the connection
// after the reply); without one the body is chunked (HTTP/1.1) or ends with the
// connection (HTTP/1.0). HEAD replies and 1xx/204/304 carry no body: writes to them are
// dropped. Writes block while the client does not read; no time limit applies.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/header.hpp"

namespace onyx::net {

namespace detail {
class Conn;
}

class ResponseWriter {
 public:
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The fields to send; changes after WriteHeader have no effect.
  Header& Headers() { return header_; }

  // Fixes the status and the header (first call only; later calls are ignored). They go
  // out with the first body bytes, Flush, or the end of the handler.
  void WriteHeader(int status);
  bool HeaderWritten() const { return headerWritten_; }
  int StatusCode() const { return status_; }

  // Sends body bytes (WriteHeader(200) first when not yet called).
  core::Status Write(std::string_view data);
  // Sends the parts one after another as if joined, without joining them.
  core::Status Write(std::span<const std::string_view> data);
  // Sends count bytes of the open file fd from offset, by sendfile, never through memory.
  // A file that ends early is an error and the connection ends after the reply.
  core::Status SendFile(int fd, std::uint64_t offset, std::uint64_t count);
  // Sends whatever is held back (the header, for a reply that has no body bytes yet).
  core::Status Flush();

  // Ends the reply as broken, for a handler whose source failed mid-body: the header goes
  // out if it was held back, but no closing chunk, and the connection closes, so the
  // client sees a cut-off body rather than a complete short one. Further writes fail.
  void Abort();

  // Body bytes accepted so far (without chunk framing).
  std::uint64_t BodyBytes() const { return written_; }

  // Takes the connection over for a reply the rules above would not frame (a test site's
  // deliberate lies about lengths, say): answers its socket, on which the handler writes
  // the whole reply itself. The server sends nothing more on it, not even a header held
  // back, and closes it once the handler has returned.
  int Hijack();

 private:
  friend class detail::Conn;
  enum class Framing { kNone, kLength, kChunked, kClose };

  ResponseWriter(std::intptr_t fd, bool head, unsigned version, bool clientWantsClose,
                 const std::atomic<bool>* shuttingDown)
      : fd_(fd),
        head_(head),
        version_(version),
        clientWantsClose_(clientWantsClose),
        shuttingDown_(shuttingDown) {}

  // Completes the reply: the held-back header, the last chunk. Failure means the
  // connection is unusable.
  core::Status finish();
  // Whether the connection may carry another request after finish().
  bool keepAlive() const { return !closeAfter_ && !failed_; }
  void forceClose() { closeAfter_ = true; }

  core::Status sendPending(bool more);
  core::Status fail(core::Error e);

  std::intptr_t fd_;  // the connection's socket
  bool head_;
  unsigned version_;
  bool clientWantsClose_;
  const std::atomic<bool>* shuttingDown_;

  Header header_;
  bool headerWritten_ = false;
  int status_ = 0;
  std::string pending_;  // serialized header not yet on the wire
  Framing framing_ = Framing::kNone;
  bool bodyAllowed_ = false;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  std::optional<core::Error> failed_;
};

// The standard reason phrase of a status code ("Not Found"); "" for a code it does not know.
std::string_view StatusText(int code);

// The one form for refusals and failures: the status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", no Content-Length the handler set
// before, and the message followed by one line feed.
void ReplyError(ResponseWriter& w, int status, std::string_view message);

}  // namespace onyx::net
