#include "app/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/log.hpp"

namespace onyx::app {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
core::Result<fs::path> EnvFolder(const wchar_t* name, std::string_view missing) {
  const wchar_t* v = _wgetenv(name);
  if (v == nullptr || *v == L'\0') return core::Fail(core::Error(std::string(missing)));
  return fs::path(v);
}

core::Result<fs::path> UserConfigDir() { return EnvFolder(L"AppData", "%AppData% is not defined"); }
core::Result<fs::path> UserCacheDir() {
  return EnvFolder(L"LocalAppData", "%LocalAppData% is not defined");
}
#else
// An XDG variable counts only when it holds an absolute path; otherwise $HOME/<fallback>.
core::Result<fs::path> XdgFolder(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  if (v != nullptr && *v == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return core::Fail(core::Errorf("neither ${} nor $HOME are defined", variable));
  }
  return fs::path(home) / fallback;
}

core::Result<fs::path> UserConfigDir() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }
core::Result<fs::path> UserCacheDir() { return XdgFolder("XDG_CACHE_HOME", ".cache"); }
#endif

}  // namespace

std::string effectiveSiteURL() {
  const char* v = std::getenv(std::string(kSiteURLVariable).c_str());
  if (v == nullptr || *v == '\0') return std::string(kDefaultSiteURL);
  return v;
}

core::Result<AppDirs> dataDirs(std::string_view siteURL) {
  auto config = UserConfigDir();
  if (!config) return core::Fail(config.error());
  auto cache = UserCacheDir();
  if (!cache) return core::Fail(cache.error());
  std::string name(kFolderName);
  if (siteURL != kDefaultSiteURL) name += kDevSuffix;
  return AppDirs{*config / name, *cache / name};
}

void setupLogging(const fs::path& configDir) {
  fs::path file = configDir / kLogFileName;
  // The size test is made once per start; there is no rotation while running.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kMaxLogBytes) {
    (void)::truncate(file.c_str(), 0);  // a log that cannot be emptied just grows
  }
  if (auto r = log::EnableFile(file); !r) {
    log::Printf("logging to file disabled: {}", r.error().Message());
  }
}

}  // namespace onyx::app
