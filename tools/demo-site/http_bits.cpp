/*
 * Small HTTP helpers that work on strings only. AcceptsGzip splits an Accept-Encoding value at
 * commas, reads each element's coding name and asks QValue for its weight. Gzip compresses a whole
 * buffer in one zlib call. QueryParam finds and percent-decodes one query parameter. ParsePositive
 * reads a bounded positive decimal number, and HtmlEscape replaces the five markup characters with
 * entities. None of these functions keeps state between calls.
 */
#include "http_bits.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include <zlib.h>

#include "core/text.hpp"

namespace onyx::demo {
namespace {

// Strips only spaces and tabs, the blanks that may surround list elements and parameters.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// q-value of one Accept-Encoding element's parameters: 1 when absent, 0 when unreadable.
double QValue(std::string_view params) {
  // Splits the parameters at semicolons and skips any that are not "q". The first q decides, and
  // if none is present the weight is 1. A value that fails to parse completely, or lies outside 0
  // to 1, gives 0; for example "q=0.5" gives 0.5 and "q=abc" gives 0.
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    auto eq = p.find('=');
    if (eq == std::string_view::npos || !core::EqualFoldASCII(Trim(p.substr(0, eq)), "q")) continue;
    std::string_view v = Trim(p.substr(eq + 1));
    double q = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
    if (ec != std::errc{} || ptr != v.data() + v.size() || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

}  // namespace

// A gzip or x-gzip entry decides even when "*" is also present, and a later gzip entry overwrites
// an earlier one. "*" counts only when gzip is not named, so "gzip;q=0, *" is false and "br,
// *;q=0.1" is true.
bool AcceptsGzip(std::string_view value) {
  std::optional<double> gzip, star;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    double q = semi == std::string_view::npos ? 1.0 : QValue(item.substr(semi + 1));
    if (core::EqualFoldASCII(coding, "gzip") || core::EqualFoldASCII(coding, "x-gzip")) {
      gzip = q;
    } else if (coding == "*") {
      star = q;
    }
  }
  if (gzip) return *gzip > 0;
  return star && *star > 0;
}

core::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16: gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return core::Fail(core::Error("gzip: deflateInit2 failed"));
  // The buffer is sized by deflateBound, so the single deflate call with Z_FINISH has room to
  // finish the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd releases the stream.
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::Fail(core::Errorf("gzip: deflate failed ({})", rc));
  out.resize(produced);
  return out;
}

// Splits at "&" and compares each percent-decoded key with key; a key with a broken escape just
// skips its pair. "+" becomes a blank before decoding, so "%2B" still decodes to "+".
std::optional<std::string> QueryParam(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto dk = core::PercentDecode(k);
    if (!dk || *dk != key) continue;
    std::string plus(v);
    for (char& c : plus)
      if (c == '+') c = ' ';
    auto dv = core::PercentDecode(plus);
    if (!dv) return std::nullopt;
    return std::move(*dv);
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParsePositive(std::string_view s, std::int64_t max) {
  // At most 18 digits stays below 10^18, which fits in int64, so the digit loop cannot overflow.
  // Leading zeros are allowed, so "007" gives 7.
  if (s.empty() || s.size() > 18) return std::nullopt;  // no overflow below 10^18
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > max) return std::nullopt;
  return v;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  // The input size is only a lower bound, because each escaped character grows.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace onyx::demo
