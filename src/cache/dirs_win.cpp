#include <windows.h>

#include <algorithm>

#include "cache/dirs.hpp"
#include "core/sys.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::cache::dirs {

namespace fs = std::filesystem;

namespace {

bool isDot(const wchar_t* n) { return n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0)); }

// A link (a reparse point) to a folder is not a folder of the tree.
bool entryIsDir(const WIN32_FIND_DATAW& e) {
  return (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Calls fn for each entry of dir but "." and "..". The error of the walk, or
// ERROR_SUCCESS once every entry was seen (an empty folder included).
template <class Fn>
DWORD eachEntry(const fs::path& dir, Fn fn) {
  WIN32_FIND_DATAW e;
  HANDLE h = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &e, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD err = ERROR_SUCCESS;
  do {
    if (!isDot(e.cFileName)) fn(e);
  } while (FindNextFileW(h, &e));
  if (DWORD last = GetLastError(); last != ERROR_NO_MORE_FILES) err = last;
  FindClose(h);
  return err;
}

// Folders nested deeper than this are not walked (a guard against runaway recursion).
constexpr int kMaxDepth = 64;

std::int64_t treeBytes(const fs::path& dir, int depth) {
  std::int64_t total = 0;
  eachEntry(dir, [&](const WIN32_FIND_DATAW& e) {
    if (entryIsDir(e)) {
      if (depth < kMaxDepth) total += treeBytes(dir / e.cFileName, depth + 1);
    } else if (!(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      total += static_cast<std::int64_t>((static_cast<std::uint64_t>(e.nFileSizeHigh) << 32) |
                                         e.nFileSizeLow);
    }
  });
  return total;
}

}  // namespace

core::Result<std::vector<Name>> List(const fs::path& dir) {
  std::vector<Name> out;
  DWORD err = eachEntry(dir, [&](const WIN32_FIND_DATAW& e) {
    // Windows keeps no FIFOs or devices in folders: whatever is not a folder is a file.
    out.push_back(Name{core::sys::Narrow(e.cFileName), entryIsDir(e),
                       !(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)});
  });
  if (err != ERROR_SUCCESS) return core::Fail(fsutil::WinPathError("open", dir, err));
  std::sort(out.begin(), out.end(), [](const Name& a, const Name& b) { return a.Name < b.Name; });
  return out;
}

bool ForEachName(const fs::path& dir, const std::function<void(std::string_view)>& fn) {
  DWORD err =
      eachEntry(dir, [&](const WIN32_FIND_DATAW& e) { fn(core::sys::Narrow(e.cFileName)); });
  return err == ERROR_SUCCESS;
}

std::int64_t TreeBytes(const fs::path& dir) { return treeBytes(dir, 0); }

}  // namespace onyx::cache::dirs
