// Reading the site's JSON documents from a response body, by the program's JSON rules
// (core/json.hpp: case-insensitive member names, strict types, null handling, invalid
// UTF-8 read as U+FFFD, nesting bounded).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace onyx::api {

// JSON bodies are cut here: a value that has not ended within this many bytes fails.
inline constexpr size_t kMaxJSONBody = 16 * 1024 * 1024;

// Pulls up to n bytes into buf; 0 means the body ended.
using ReadFn = std::function<core::Result<size_t>(char* buf, size_t n)>;

// The first bytes of a body, as far as they were read.
struct Body {
  std::string Bytes;                   // at most the limit
  bool Capped = false;                 // stopped at the limit, the end unseen
  std::optional<core::Error> ReadErr;  // reading failed after these bytes
};

// Reads at most limit bytes of a body.
Body ReadBody(const ReadFn& read, size_t limit = kMaxJSONBody);

// What a value that runs past the body's bytes fails with: the read error unchanged, or
// the limit that cut the body; nothing when the body is whole.
std::optional<core::Error> BodyEnd(const Body& body, size_t limit = kMaxJSONBody);

// Decodes the body's first JSON value into out; bytes after it are never looked at, and a
// read error after it does not matter.
template <class T>
core::Status DecodeBody(const Body& body, T& out, size_t limit = kMaxJSONBody) {
  return json::DecodeFirstValue(body.Bytes, out, BodyEnd(body, limit));
}

// ReadBody, then DecodeBody.
template <class T>
core::Status DecodeFirstValue(const ReadFn& read, T& out, size_t limit = kMaxJSONBody) {
  return DecodeBody(ReadBody(read, limit), out, limit);
}

}  // namespace onyx::api
