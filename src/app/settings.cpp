/*
 * Loads and saves the user settings as a JSON file. SettingsStore keeps the current settings and
 * their path under mu_, and writeMu_ makes saves happen one at a time.
 */
#include "app/settings.hpp"

#include "core/log.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

Settings loadSettings(const std::filesystem::path& path) {
  Settings s;
  // A file that lacks AutoCache leaves it on, but an unreadable file gives a plain Settings{}, not
  // this s.
  s.AutoCache = true;
  auto found = fsutil::ReadJSON(path, s);
  if (!found) {
    log::Printf("settings unreadable, using defaults: {}", found.error().Message());
    return Settings{};
  }
  return s;
}

void SettingsStore::Load(std::filesystem::path path) {
  Settings s = loadSettings(path);
  std::lock_guard lk(mu_);
  path_ = std::move(path);
  settings_ = s;
}

Settings SettingsStore::Get() const {
  std::lock_guard lk(mu_);
  return settings_;
}

core::Status SettingsStore::SetAutoCache(bool on) {
  std::lock_guard serial(writeMu_);
  std::filesystem::path path;
  {
    std::lock_guard lk(mu_);
    settings_.AutoCache = on;
    path = path_;
  }
  Settings s;
  s.AutoCache = on;
  // The file is written outside mu_, so Get is not held up by the disk, while writeMu_ keeps two
  // saves from interleaving.
  return fsutil::WriteJSONAtomic(path, s);
}

}  // namespace onyx::app
