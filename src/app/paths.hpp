// Where the application keeps its files, and the log file it opens at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace onyx::app {

// The production site. Any other site URL, even this one with a closing slash, gets data
// folders of its own (the folder name ends in "-dev").
inline constexpr std::string_view kDefaultSiteURL = "https://onyxveil.com";
inline constexpr std::string_view kSiteURLVariable = "ONYX_PLAYER_SITE_URL";
inline constexpr std::string_view kFolderName = "OnyxPlayer";
inline constexpr std::string_view kDevSuffix = "-dev";
inline constexpr std::string_view kLogFileName = "app.log";
// A log larger than this is emptied at start; one of exactly this size is kept.
inline constexpr std::uintmax_t kMaxLogBytes = 5 * 1024 * 1024;

// The value of ONYX_PLAYER_SITE_URL, unchanged; the built-in default when the variable
// is missing or empty.
std::string effectiveSiteURL();

struct AppDirs {
  std::filesystem::path ConfigDir;  // settings, snapshot, play queue, log
  std::filesystem::path CacheDir;   // root of the media cache
};

// The configuration and cache folders for siteURL. Linux: $XDG_CONFIG_HOME and
// $XDG_CACHE_HOME (absolute paths only), else $HOME/.config and $HOME/.cache; Windows:
// %AppData% and %LocalAppData%. Nothing is created here.
core::Result<AppDirs> dataDirs(std::string_view siteURL);

// The user's folders for settings and for caches, where the platform keeps them
// (paths_posix.cpp, paths_win.cpp); errors name what is missing.
core::Result<std::filesystem::path> userConfigDir();
core::Result<std::filesystem::path> userCacheDir();

// Sends every further log line to configDir/app.log as well (appending; created 0644),
// after emptying a file larger than kMaxLogBytes. When the file cannot be opened, logs
// "logging to file disabled: <reason>" and leaves the logger as it was.
void setupLogging(const std::filesystem::path& configDir);

}  // namespace onyx::app
