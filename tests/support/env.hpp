// Setting and removing environment variables in tests, the same way on every platform.
// Windows has one variable per name whatever its case.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace onyx::support {

// Values are UTF-8; on Windows they reach the wide environment the program reads, so
// non-ASCII text arrives as it was written. (Defined in env.cpp.)
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);
std::optional<std::string> GetEnv(const std::string& name);

// The Windows build, for the checks a Windows file system cannot make (mode bits, FIFOs,
// device files, names it reserves) or answers in its own words.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The process's file mode creation mask (0 on Windows, whose files have no mode bits).
unsigned UMask();

// Files that are not regular ones, to put where a document or a track belongs. Windows
// keeps neither FIFOs nor device files in folders: there each makes a folder instead,
// which is not a regular file either.
// A FIFO nobody writes to: opening it for reading would wait for ever.
void MakeFifo(const std::filesystem::path& path);
// A link to /dev/zero: a file that never ends.
void MakeEndlessDevice(const std::filesystem::path& path);

// A file descriptor open for reading path, or -1.
int OpenForReading(const std::filesystem::path& path);

// Whether this Windows program runs under Wine rather than Windows, for the few checks
// whose answer comes from a system library Wine implements differently.
// (Defined in env.cpp: <windows.h> stays out of the tests that include this header.)
bool UnderWine();

// The system's own words for an error, as the program's messages carry them:
// strerror(posix) on POSIX systems, the text for the GetLastError code win on Windows.
//   support::SystemText(ENOENT, 3 /* ERROR_PATH_NOT_FOUND */)
std::string SystemText(int posix, unsigned long win);

// The small disk that the Windows suites' full-disk tests fill (cmake/small-disk.sh hands
// its folder over as ONYX_TEST_SMALL_DISK), emptied; name picks one where the suite has
// several. Nothing when none was prepared, and kNoSmallDisk says why the test skips.
std::optional<std::filesystem::path> SmallDisk(const std::string& name = "");
inline constexpr const char* kNoSmallDisk =
    "no small disk was prepared (ONYX_TEST_SMALL_DISK names none); "
    "cmake/small-disk.sh makes one when it may mount a tmpfs";

// Environment variables set for one test; the old values come back when the object dies.
//
//   support::ScopedEnv env;
//   env.Set("XDG_CONFIG_HOME", "/x/config");
//   env.Set("HOME", std::nullopt);  // unset
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) Put(name, old);
  }

  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      saved_[name] = GetEnv(name);
    }
    Put(name, value);
  }

 private:
  static void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      SetEnv(name, *value);
    } else {
      UnsetEnv(name);
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// Points the user's configuration and cache folders, as the program looks them up on this
// platform, at config and cache; answers the two as paths.
inline std::pair<std::filesystem::path, std::filesystem::path> SetUserFolders(
    ScopedEnv& env, const std::string& config, const std::string& cache) {
#ifdef _WIN32
  env.Set("APPDATA", config);
  env.Set("LOCALAPPDATA", cache);
#else
  env.Set("XDG_CONFIG_HOME", config);
  env.Set("XDG_CACHE_HOME", cache);
#endif
  return {config, cache};
}

}  // namespace onyx::support
