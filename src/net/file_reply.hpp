// Replying with a file as RFC 9110 defines it for byte ranges and conditional requests,
// with the modification time as the only validator (no entity tag):
//
//   Accept-Ranges: bytes; Last-Modified from the time given.
//   Preconditions, in the standard's order: If-Match (never true for a tag list, since
//   there is no tag) / If-Unmodified-Since -> 412; If-None-Match ("*" matches) -> 304 for
//   GET and HEAD, else 412; If-Modified-Since (GET and HEAD, only without If-None-Match)
//   -> 304. Dates that do not parse, or come as a list, are ignored.
//   Range (GET only; HEAD and other methods ignore it), honoured only when If-Range is
//   absent or names exactly the modification time: one satisfiable range -> 206 with
//   Content-Range; several -> 206 multipart/byteranges; none satisfiable -> 416 with
//   "Content-Range: bytes */size". A header with another unit or a malformed range set is
//   ignored (200); so are requests for more than 100 ranges or for more bytes in all than
//   the file holds, which only a broken or hostile client sends.
//   Body by sendfile from the open file, never read into memory; HEAD sends headers only.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "net/request.hpp"
#include "net/response.hpp"

namespace onyx::net {

struct ByteRange {
  std::uint64_t Start = 0;
  std::uint64_t Length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeRequest {
  enum Kind { kIgnore, kSatisfiable, kUnsatisfiable };
  Kind Type = kIgnore;
  std::vector<ByteRange> Ranges;  // the satisfiable ones, in the order asked
};

// Reads a Range header value against a representation of size bytes.
RangeRequest ParseRange(std::string_view header, std::uint64_t size);

// Replies from fd (size bytes, modified at modTime in Unix seconds). The caller has set
// Content-Type (and any other field it wants) on w already. Write failures end the
// connection and are not reported.
void ServeFileContent(ResponseWriter& w, const Request& r, int fd, std::uint64_t size,
                      std::int64_t modTime);

// The same for a representation that is not an open file: body writes its length bytes
// from offset to w and answers false when the write failed.
using BodyWriter =
    std::function<bool(ResponseWriter& w, std::uint64_t offset, std::uint64_t length)>;
void ServeContent(ResponseWriter& w, const Request& r, std::uint64_t size, std::int64_t modTime,
                  const BodyWriter& body);

}  // namespace onyx::net
