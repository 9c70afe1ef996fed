// Reading the site's JSON documents from a response body as it streams in.
#pragma once

#include <cstddef>
#include <functional>

#include "core/error.hpp"
#include "core/json.hpp"

namespace onyx::api {

// JSON bodies are cut here: a value that has not ended within this many bytes fails.
inline constexpr size_t kMaxJSONBody = 16 * 1024 * 1024;
// Deeper nesting than this fails the document (a page needs three levels).
inline constexpr size_t kMaxJSONDepth = 10000;

// Pulls up to n bytes into buf; 0 means the body ended.
using ReadFn = std::function<core::Result<size_t>(char* buf, size_t n)>;

// Parses the first JSON value of the body, reading at most limit bytes; whatever follows
// the value is not read. A read error is returned unchanged; invalid JSON (including
// invalid UTF-8 in strings) and a value cut off by the limit are errors.
core::Result<json::Value> ParseFirstValue(const ReadFn& read, size_t limit = kMaxJSONBody);

// ParseFirstValue, then the record under the program's strict reading rules.
template <class T>
core::Status DecodeFirstValue(const ReadFn& read, T& out, size_t limit = kMaxJSONBody) {
  auto v = ParseFirstValue(read, limit);
  if (!v) return core::Fail(v.error());
  return json::ReadValue(*v, out, "");
}

}  // namespace onyx::api
