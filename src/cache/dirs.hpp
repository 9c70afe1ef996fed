// Small folder helpers for the cache, one file per platform (dirs_posix.cpp, dirs_win.cpp):
// listing a folder with entry types, walking a tree. Errors take the "<op> <path>:
// <reason>" form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace onyx::cache::dirs {

struct Name {
  std::string Name;
  bool IsDir = false;  // a folder itself; a link to a folder is not one
  // A regular file, itself or through a link (not a folder, FIFO, socket or device): one
  // that can be read as a whole and served.
  bool IsRegular = false;
};

// Every entry of dir except "." and "..", in ascending byte order of the names.
core::Result<std::vector<Name>> List(const std::filesystem::path& dir);

// Calls fn for each name in dir (unsorted, no "." and ".."). False when dir cannot be
// opened. The names are valid only during the call.
bool ForEachName(const std::filesystem::path& dir, const std::function<void(std::string_view)>& fn);

// Sum of the sizes of every entry below dir that is not a folder; entries and folders
// that cannot be read are passed over.
std::int64_t TreeBytes(const std::filesystem::path& dir);

}  // namespace onyx::cache::dirs
