// Linux and other POSIX systems: the XDG base folders.
#include <cstdlib>

#include "app/paths.hpp"

namespace onyx::app {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

core::Result<fs::path> userConfigDir() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }
core::Result<fs::path> userCacheDir() { return XdgFolder("XDG_CACHE_HOME", ".cache"); }

}  // namespace onyx::app
