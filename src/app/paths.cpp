#include "app/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "core/log.hpp"

namespace onyx::app {

namespace fs = std::filesystem;

std::string effectiveSiteURL() {
  const char* v = std::getenv(std::string(kSiteURLVariable).c_str());
  if (v == nullptr || *v == '\0') return std::string(kDefaultSiteURL);
  return v;
}

core::Result<AppDirs> dataDirs(std::string_view siteURL) {
  auto config = userConfigDir();
  if (!config) return core::Fail(config.error());
  auto cache = userCacheDir();
  if (!cache) return core::Fail(cache.error());
  std::string name(kFolderName);
  if (siteURL != kDefaultSiteURL) name += kDevSuffix;
  return AppDirs{*config / name, *cache / name};
}

void setupLogging(const fs::path& configDir) {
  fs::path file = configDir / kLogFileName;
  // The size test is made once per start; there is no rotation while running.
  std::error_code ec;
  if (auto size = fs::file_size(file, ec); !ec && size > kMaxLogBytes) {
    fs::resize_file(file, 0, ec);  // a log that cannot be emptied just grows
  }
  if (auto r = log::EnableFile(file); !r) {
    log::Printf("logging to file disabled: {}", r.error().Message());
  }
}

}  // namespace onyx::app
