#include "app/settings.hpp"

#include "core/log.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

Settings loadSettings(const std::filesystem::path& path) {
  Settings s;
  s.AutoCache = true;
  auto found = fsutil::ReadJSON(path, s);
  if (!found) {
    log::Printf("settings unreadable, using defaults: {}", found.error().Message());
    return Settings{};
  }
  return s;
}

}  // namespace onyx::app
