// The track-list page decoder on any body: a page or an error, never a crash. The body is
// handed out in reads of a size the input's first byte picks, as a network would.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "api/decode.hpp"
#include "api/track.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64 * 61;
  const char* body = reinterpret_cast<const char*>(data) + 1;
  size_t left = size - 1;
  onyx::api::ReadFn read = [&](char* buf, size_t n) -> onyx::core::Result<size_t> {
    size_t k = std::min({n, step, left});
    std::memcpy(buf, body, k);
    body += k;
    left -= k;
    return k;
  };
  onyx::api::TracksPage page;
  (void)onyx::api::DecodeFirstValue(read, page);
  return 0;
}
