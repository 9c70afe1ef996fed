// The user's settings, kept in "settings.json" in the configuration folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/json.hpp"

namespace onyx::app {

inline constexpr std::string_view kSettingsFileName = "settings.json";

struct Settings {
  // Save a track that is being listened to online for offline use.
  bool AutoCache = true;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings at start: the defaults, overlaid with the file when there is one. A missing
// file is the normal first run and is not logged; any other failure is logged as
// "settings unreadable, using defaults: <reason>" and answers the defaults.
Settings loadSettings(const std::filesystem::path& path);

}  // namespace onyx::app

template <>
inline constexpr auto onyx::json::kFields<onyx::app::Settings> = std::tuple{
    json::F("autoCache", &app::Settings::AutoCache),
};
