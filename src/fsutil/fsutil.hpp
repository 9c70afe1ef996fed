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

// Writes data to a fresh ".<name>.<random u32>.tmp" beside path (creating the folder and
// its parents 0755 first), flushes it to stable storage, sets mode and renames it over
// path. The temporary file never outlives the call, so on any failure the old document
// stays whole. Errors are the file system's, "<op> <path>: <reason>".
core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Encodes value with the JSON rules and writes it with mode 0644. A value that cannot be
// encoded answers "encode <name>: <cause>" and nothing is written.
template <class T>
core::Status WriteJSONAtomic(const std::filesystem::path& path, const T& value) {
  auto text = json::TryEncode(value);
  if (!text)
    return core::Fail(core::Error::Wrap("encode " + path.filename().string(), text.error()));
  return WriteFileAtomic(path, *text, 0644);
}

// Reads the whole file. Missing file or folder: false and no error, dest untouched.
core::Result<std::string> ReadWholeFile(const std::filesystem::path& path, bool& missing);

// Reads and decodes path into dest (filled in place). Answers whether it was found: a
// missing file or folder is false without an error; any other read failure is that error;
// text that does not decode is "decode <name>: <cause>". dest changes only on success.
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
