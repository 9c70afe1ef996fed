// Atomic replacement of small documents: a crash, a full disk or a power cut leaves
// either the old complete file or the new complete file, never a mixture.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace onyx::fsutil {

// Writes data to a fresh ".<name>.<random>.tmp" beside path, flushes it to stable storage,
// sets mode and renames it over path. The temporary file never outlives the call.
core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Encodes value with the JSON rules and writes it with mode 0644.
template <class T>
core::Status WriteJSONAtomic(const std::filesystem::path& path, const T& value) {
  std::string text;
  try {
    text = json::Encode(value);
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrap("encode " + path.filename().string(), core::Error(e.what())));
  }
  return WriteFileAtomic(path, text, 0644);
}

// Reads the whole file. Missing file or folder: false and no error, dest untouched.
core::Result<std::string> ReadWholeFile(const std::filesystem::path& path, bool& missing);

// Reads and decodes path into dest (filled in place). Answers whether it was found.
template <class T>
core::Result<bool> ReadJSON(const std::filesystem::path& path, T& dest) {
  bool missing = false;
  auto text = ReadWholeFile(path, missing);
  if (missing) return false;
  if (!text) return core::Fail(text.error());
  T decoded = dest;
  if (auto st = json::DecodeDocument(*text, decoded); !st) {
    return core::Fail(core::Error::Wrap("decode " + path.filename().string(), st.error()));
  }
  dest = std::move(decoded);
  return true;
}

// "<op> <path>: <strerror>", the form every file-system error here takes.
core::Error PathError(std::string_view op, const std::filesystem::path& path, int err);

}  // namespace onyx::fsutil
