/*
 * Answers a request for a stored representation with a full, partial, not-modified or
 * failed-precondition reply, and parses Range headers for it. ServeFileContent only wraps the
 * descriptor in a BodyWriter that sends bytes from it, so ServeContent holds all the logic: it
 * sets the fixed headers, runs the precondition helpers in order, lets ParseRange choose 200, 206
 * or 416, and writes the body. For several ranges, every part header is built before any byte goes
 * out, because the total length must be in Content-Length first.
 */
#include "net/file_reply.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/http_date.hpp"

namespace onyx::net {

namespace {

// Above this many ranges, a multi-range set is ignored and the whole body is sent with 200.
constexpr size_t kMaxRanges = 100;

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 1*DIGIT; values beyond 64 bits saturate (they only ever mean "past the end").
bool ParseDigits(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Multiplying by ten fits only when out is at most (UINT64_MAX - d) / 10; past that the value
    // is pinned at UINT64_MAX for good.
    out = out > (UINT64_MAX - d) / 10 ? UINT64_MAX : out * 10 + d;
  }
  return true;
}

// a + b, or UINT64_MAX when that does not fit.
std::uint64_t AddSaturating(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// kNone means the header is absent or unusable, so the caller falls through to the next condition
// in the standard's order.
enum class Cond { kNone, kTrue, kFalse };

// A single HTTP-date; a repeated field or an unparsable one counts as absent.
std::optional<std::int64_t> DateField(const Request& r, std::string_view name) {
  auto values = r.Headers.Values(name);
  if (values.size() != 1) return std::nullopt;
  return ParseHTTPDate(TrimOws(values[0]));
}

Cond IfMatch(const Request& r) {
  auto v = r.Headers.Get("If-Match");
  if (!v || TrimOws(*v).empty()) return Cond::kNone;
  // No entity tag is ever sent, so only "*" (any current representation) matches.
  return TrimOws(*v) == "*" ? Cond::kTrue : Cond::kFalse;
}

Cond IfUnmodifiedSince(const Request& r, std::int64_t modTime) {
  auto t = DateField(r, "If-Unmodified-Since");
  if (!t) return Cond::kNone;
  // A file last changed exactly at the header's date still counts as unmodified: modTime 1000
  // against a date of 1000 gives kTrue.
  return modTime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond IfNoneMatch(const Request& r) {
  auto v = r.Headers.Get("If-None-Match");
  if (!v || TrimOws(*v).empty()) return Cond::kNone;
  // The representation always exists here, so "*" makes the condition false; a tag list can never
  // name a current tag, so it is true.
  return TrimOws(*v) == "*" ? Cond::kFalse : Cond::kTrue;
}

Cond IfModifiedSince(const Request& r, std::int64_t modTime) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::kNone;
  auto t = DateField(r, "If-Modified-Since");
  if (!t) return Cond::kNone;
  return modTime <= *t ? Cond::kFalse : Cond::kTrue;
}

bool IfRangeHolds(const Request& r, std::int64_t modTime) {
  auto values = r.Headers.Values("If-Range");
  // Several If-Range fields return false, which drops the Range header and sends the whole body.
  if (values.empty()) return true;
  if (values.size() > 1) return false;
  auto v = TrimOws(values[0]);
  if (v.starts_with('"') || v.starts_with("W/")) return false;  // a tag: there is none to match
  auto t = ParseHTTPDate(v);
  return t && *t == modTime;
}

void NotModified(ResponseWriter& w) {
  // A 304 repeats the validator and caching fields, not the body's description.
  auto& h = w.Headers();
  h.Del("Content-Type");
  // A 304 carries no body, so no length or encoding is given for one.
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

void PreconditionFailed(ResponseWriter& w) {
  auto& h = w.Headers();
  h.Del("Content-Type");
  h.Set("Content-Length", "0");
  w.WriteHeader(412);
}

std::string ContentRange(const ByteRange& b, std::uint64_t size) {
  // The end is inclusive: Start 0 and Length 500 give "bytes 0-499/size".
  return fmt::format("bytes {}-{}/{}", b.Start, b.Start + b.Length - 1, size);
}

}  // namespace

RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  header = TrimOws(header);
  auto eq = header.find('=');
  // No "=" or a unit other than bytes (compared without case) leaves the result as kIgnore.
  if (eq == std::string_view::npos || !core::EqualFoldASCII(header.substr(0, eq), "bytes"))
    return out;
  std::string_view set = header.substr(eq + 1);
  std::vector<ByteRange> ranges;
  size_t elements = 0;
  std::uint64_t total = 0;
  while (true) {
    auto comma = set.find(',');
    auto element = TrimOws(set.substr(0, comma));
    if (!element.empty()) {  // empty list elements are allowed and skipped
      ++elements;
      auto dash = element.find('-');
      // Any malformed element discards ranges already collected and returns kIgnore for the whole
      // header.
      if (dash == std::string_view::npos) return out;
      auto firstText = element.substr(0, dash), lastText = element.substr(dash + 1);
      std::uint64_t first = 0, last = 0;
      if (firstText.empty()) {
        // suffix-range: the last N bytes
        if (!ParseDigits(lastText, last)) return out;
        // With size 1000, "-300" gives {700, 300} and "-5000" is clipped to {0, 1000}; "-0" or an
        // empty file adds nothing.
        if (last > 0 && size > 0) {
          std::uint64_t n = std::min(last, size);
          ranges.push_back({size - n, n});
          total = AddSaturating(total, n);
        }
      } else {
        if (!ParseDigits(firstText, first)) return out;
        bool open = lastText.empty();
        if (!open && !ParseDigits(lastText, last)) return out;
        if (!open && last < first) return out;  // invalid range-element: the whole set is
        // A start at or past the end is skipped, not an error: with size 1000, "900-2000" gives
        // {900, 100} and "1000-" gives nothing.
        if (first < size) {
          std::uint64_t end = open ? size - 1 : std::min(last, size - 1);
          ranges.push_back({first, end - first + 1});
          total = AddSaturating(total, end - first + 1);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  // A set holding only empty elements, such as "bytes=,", is ignored.
  if (elements == 0) return out;
  if (ranges.empty()) {
    out.Type = RangeRequest::kUnsatisfiable;
    return out;
  }
  // The count and byte-total limits apply only to multi-range sets; a single range is always
  // served.
  if (ranges.size() > 1 && (ranges.size() > kMaxRanges || total > size)) return out;
  out.Type = RangeRequest::kSatisfiable;
  out.Ranges = std::move(ranges);
  return out;
}

void ServeFileContent(ResponseWriter& w, const Request& r, int fd, std::uint64_t size,
                      std::int64_t modTime) {
  ServeContent(w, r, size, modTime,
               [fd](ResponseWriter& out, std::uint64_t offset, std::uint64_t length) {
                 return out.SendFile(fd, offset, length).has_value();
               });
}

void ServeContent(ResponseWriter& w, const Request& r, std::uint64_t size, std::int64_t modTime,
                  const BodyWriter& body) {
  auto& h = w.Headers();
  h.Set("Accept-Ranges", "bytes");
  h.Set("Last-Modified", FormatHTTPDate(modTime));

  // If-Unmodified-Since is consulted only when If-Match is absent or empty.
  Cond c = IfMatch(r);
  if (c == Cond::kNone) c = IfUnmodifiedSince(r, modTime);
  if (c == Cond::kFalse) return PreconditionFailed(w);
  switch (IfNoneMatch(r)) {
    case Cond::kFalse:
      if (r.Method == "GET" || r.Method == "HEAD") return NotModified(w);
      return PreconditionFailed(w);
    case Cond::kNone:
      if (IfModifiedSince(r, modTime) == Cond::kFalse) return NotModified(w);
      break;
    case Cond::kTrue:
      break;
  }

  RangeRequest rr;
  // An empty file never gets a range reply, so its requests end in 200, not 416.
  if (r.Method == "GET" && size > 0) {
    auto range = r.Headers.Values("Range");
    if (range.size() == 1 && IfRangeHolds(r, modTime)) rr = ParseRange(range[0], size);
  }

  if (rr.Type == RangeRequest::kUnsatisfiable) {
    h.Set("Content-Range", fmt::format("bytes */{}", size));
    ReplyError(w, 416, "invalid range: failed to overlap");
    return;
  }
  if (rr.Type == RangeRequest::kIgnore) {
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    (void)body(w, 0, size);
    return;
  }
  if (rr.Ranges.size() == 1) {
    const auto& b = rr.Ranges[0];
    h.Set("Content-Range", ContentRange(b, size));
    h.Set("Content-Length", std::to_string(b.Length));
    w.WriteHeader(206);
    (void)body(w, b.Start, b.Length);
    return;
  }

  // multipart/byteranges: each part names its range; the length is known beforehand.
  const std::string type(h.Value("Content-Type"));
  const std::string boundary = core::RandomHex(15);
  std::vector<std::string> heads;
  std::uint64_t length = 0;
  for (const auto& b : rr.Ranges) {
    std::string head = "--" + boundary + "\r\n";
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    head += "Content-Range: " + ContentRange(b, size) + "\r\n\r\n";
    // Each part's length is its header, its bytes and the CRLF that ends it; the closing delimiter
    // is added after the loop.
    length += head.size() + b.Length + 2;  // the part's trailing CRLF
    heads.push_back(std::move(head));
  }
  const std::string tail = "--" + boundary + "--\r\n";
  length += tail.size();
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  // At the first failed write, sending stops without the closing delimiter.
  for (size_t i = 0; i < rr.Ranges.size(); ++i) {
    if (!w.Write(heads[i]) || !body(w, rr.Ranges[i].Start, rr.Ranges[i].Length) ||
        !w.Write("\r\n")) {
      return;
    }
  }
  (void)w.Write(tail);
}

}  // namespace onyx::net
