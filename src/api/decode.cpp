/*
 * Reads a body in 64 KiB steps up to a limit, noting a read error or the cut, which BodyEnd turns
 * into the error for a value running past the bytes.
 */
#include "api/decode.hpp"

#include <algorithm>

namespace onyx::api {

Body ReadBody(const ReadFn& read, size_t limit) {
  constexpr size_t kStep = 64 * 1024;
  Body b;
  while (b.Bytes.size() < limit) {
    const size_t have = b.Bytes.size();
    const size_t want = std::min(kStep, limit - have);
    core::Result<size_t> n = 0;
    b.Bytes.resize_and_overwrite(have + want, [&](char* p, size_t) {
      n = read(p + have, want);
      // Keeps only the bytes actually read, and drops this step's bytes when the read fails.
      return have + (n ? *n : 0);
    });
    if (!n) {
      b.ReadErr = n.error();
      return b;
    }
    if (*n == 0) return b;
  }
  b.Capped = true;
  return b;
}

std::optional<core::Error> BodyEnd(const Body& body, size_t limit) {
  if (body.ReadErr) return body.ReadErr;
  if (body.Capped) return core::Errorf("json: value does not end within the first {} bytes", limit);
  return std::nullopt;
}

}  // namespace onyx::api
