/*
 * Platform versions of the environment, file and error helpers that env.hpp declares: each POSIX
 * call has a Windows counterpart, and on Windows names and values pass through UTF-16 so the wide
 * environment gets them.
 */
#include "tests/support/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "core/sys.hpp"
#else
#include <unistd.h>
#endif

namespace onyx::support {

void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _wputenv_s(core::sys::Widen(name).c_str(), core::sys::Widen(value).c_str());  // "" removes it
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  _wputenv_s(core::sys::Widen(name).c_str(), L"");
#else
  ::unsetenv(name.c_str());
#endif
}

std::optional<std::string> GetEnv(const std::string& name) {
#ifdef _WIN32
  const wchar_t* v = _wgetenv(core::sys::Widen(name).c_str());
  if (v == nullptr) return std::nullopt;
  return core::sys::Narrow(v);
#else
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
#endif
}

unsigned UMask() {
#ifdef _WIN32
  return 0;
#else
  // umask can only be read by setting it, so 0 goes in and the old mask goes straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
#endif
}

void MakeFifo(const std::filesystem::path& path) {
#ifdef _WIN32
  std::filesystem::create_directory(path);
#else
  // A failure, such as a path that already exists, throws filesystem_error carrying errno.
  if (::mkfifo(path.c_str(), 0600) != 0)
    throw std::filesystem::filesystem_error("mkfifo", path,
                                            std::error_code(errno, std::generic_category()));
#endif
}

void MakeEndlessDevice(const std::filesystem::path& path) {
#ifdef _WIN32
  std::filesystem::create_directory(path);
#else
  std::filesystem::create_symlink("/dev/zero", path);
#endif
}

int OpenForReading(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Only Wine's ntdll exports wine_get_version, so finding it tells Wine from Windows.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string SystemText([[maybe_unused]] int posix, [[maybe_unused]] unsigned long win) {
#ifdef _WIN32
  return core::sys::SystemMessage(win);
#else
  return std::strerror(posix);
#endif
}

std::optional<std::filesystem::path> SmallDisk(const std::string& name) {
  auto base = GetEnv("ONYX_TEST_SMALL_DISK");
  if (!base) return std::nullopt;
  namespace fs = std::filesystem;
  // An empty name uses the ONYX_TEST_SMALL_DISK folder itself; otherwise it uses the subfolder
  // with that name beneath it.
  fs::path disk(name.empty() ? *base : *base + "/" + name);
  std::error_code ec;
  // A name with no prepared folder is treated like no disk at all, so the test skips.
  if (!fs::is_directory(disk, ec)) return std::nullopt;
  // Everything already in the folder is removed so each test starts from an empty disk; unlike the
  // checks above, a failure here throws.
  for (const auto& e : fs::directory_iterator(disk)) fs::remove_all(e.path());
  return disk;
}

}  // namespace onyx::support
