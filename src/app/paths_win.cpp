// Windows: the roaming and the local application-data folders, as the environment names
// them (the system sets both for every user session).
#include <cstdlib>

#include "app/paths.hpp"

namespace onyx::app {

namespace fs = std::filesystem;

namespace {

core::Result<fs::path> EnvFolder(const wchar_t* name, std::string_view missing) {
  const wchar_t* v = _wgetenv(name);
  if (v == nullptr || *v == L'\0') return core::Fail(core::Error(std::string(missing)));
  return fs::path(v);
}

}  // namespace

core::Result<fs::path> userConfigDir() { return EnvFolder(L"AppData", "%AppData% is not defined"); }
core::Result<fs::path> userCacheDir() {
  return EnvFolder(L"LocalAppData", "%LocalAppData% is not defined");
}

}  // namespace onyx::app
