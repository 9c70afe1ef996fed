// The user's settings, kept in "settings.json" in the configuration folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace onyx::app {

inline constexpr std::string_view kSettingsFileName = "settings.json";

struct Settings {
  // Save a track that is being listened to online for offline use.
  bool AutoCache = true;

  friend bool operator==(const Settings&, const Settings&) = default;

  static constexpr auto kFields = std::tuple{
      json::F("autoCache", &Settings::AutoCache),
  };
};

// The settings at start: the defaults, overlaid with the file when there is one. A missing
// file is the normal first run and is not logged; any other failure is logged as
// "settings unreadable, using defaults: <reason>" and answers the defaults.
Settings loadSettings(const std::filesystem::path& path);

// The settings in effect while the program runs: loaded at start-up, read by the media
// server on every audio request, changed by the page.
class SettingsStore {
 public:
  // Takes the settings of path (as loadSettings does) and keeps path for later changes.
  void Load(std::filesystem::path path);
  Settings Get() const;
  // Takes effect at once, then rewrites the file. Calls are serialised, so the file always
  // ends with the value set last.
  core::Status SetAutoCache(bool on);

 private:
  mutable std::mutex mu_;  // path_, settings_: held only for the memory
  std::mutex writeMu_;     // serialises SetAutoCache
  std::filesystem::path path_;
  Settings settings_;
};

}  // namespace onyx::app
