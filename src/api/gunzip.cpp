#include "api/gunzip.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace onyx::api {

namespace {

// Room the JSON parser wants after a text, so that it need not copy it.
constexpr size_t kSlack = 64;

// zlib's stream, stopping at the limit: the reference for what a body holds.
Gunzipped Stream(std::string_view raw, size_t limit) {
  Gunzipped out;
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) {  // + 32: a gzip or zlib header
    out.err = core::Error("gzip: cannot start decompressing");
    return out;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  std::string& b = out.bytes;
  size_t have = 0;
  for (;;) {
    if (have == b.size()) {
      if (b.size() >= limit) break;  // nothing after the limit is looked at
      const size_t want = std::min(limit, std::max<size_t>(b.size() * 2, 64 * 1024));
      b.reserve(want + kSlack);
      b.resize(want);
    }
    z.next_out = reinterpret_cast<Bytef*>(b.data() + have);
    z.avail_out = static_cast<uInt>(b.size() - have);
    const int rc = inflate(&z, Z_NO_FLUSH);
    have = b.size() - z.avail_out;
    if (rc == Z_STREAM_END) {
      if (z.avail_in != 0) out.err = core::Error("gzip: data after the end of the compressed body");
      break;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (z.avail_out == 0) continue;  // more room first
      if (z.avail_in == 0) {
        out.err = core::Error("gzip: the compressed body ends early");
        break;
      }
      if (rc == Z_OK) continue;
    }
    out.err = core::Error(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data"));
    break;
  }
  b.resize(have);
  inflateEnd(&z);
  return out;
}

}  // namespace

void Gunzip::Free::operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }

Gunzip::Gunzip() : fast_(libdeflate_alloc_decompressor()) {}
Gunzip::~Gunzip() = default;

Gunzipped Gunzip::Undo(std::string_view raw, size_t limit) {
  if (raw.empty()) return {};  // no body at all: nothing to undo
  // A single member ends with the plain text's length (mod 2^32). When the text fits the
  // limit, it is undone in one call into a buffer of that size; whatever does not check
  // out exactly goes to the stream, which finds and words the fault.
  if (fast_ && raw.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(raw.data() + raw.size() - 4);
    const size_t isize = std::uint32_t{t[0]} | std::uint32_t{t[1]} << 8 |
                         std::uint32_t{t[2]} << 16 | std::uint32_t{t[3]} << 24;
    if (isize <= limit) {
      Gunzipped out;
      out.bytes.reserve(isize + kSlack);
      size_t in = 0, got = 0;
      libdeflate_result rc = LIBDEFLATE_BAD_DATA;
      out.bytes.resize_and_overwrite(isize, [&](char* p, size_t n) {
        rc = libdeflate_gzip_decompress_ex(fast_.get(), raw.data(), raw.size(), p, n, &in, &got);
        return rc == LIBDEFLATE_SUCCESS ? got : 0;
      });
      if (rc == LIBDEFLATE_SUCCESS && in == raw.size() && got == isize) return out;
    }
  }
  return Stream(raw, limit);
}

}  // namespace onyx::api
