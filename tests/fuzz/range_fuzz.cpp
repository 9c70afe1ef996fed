// The Range header parser against a representation of any size: the first 8 bytes of the
// input are the size, the rest the header value. Whatever it answers must be servable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/file_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::uint64_t length = 0;
  size_t n = size < sizeof length ? size : sizeof length;
  std::memcpy(&length, data, n);
  // Small sizes are where most ranges land; keep them common, and the huge ones too.
  if (n > 0 && (data[0] & 1)) length &= 0xffff;
  std::string_view header(reinterpret_cast<const char*>(data) + n, size - n);

  auto rr = onyx::net::ParseRange(header, length);
  if (rr.kind != onyx::net::RangeRequest::kSatisfiable) {
    if (!rr.ranges.empty()) std::abort();
    return 0;
  }
  if (rr.ranges.empty() || rr.ranges.size() > 100) std::abort();
  std::uint64_t total = 0;
  for (const auto& r : rr.ranges) {
    if (r.Length == 0 || r.Start >= length || r.Length > length - r.Start) std::abort();
    if (total > length - r.Length) std::abort();  // more bytes in all than the file holds
    total += r.Length;
  }
  return 0;
}
