// The records that cross the bridge to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"
#include "core/json.hpp"
#include "plays/queue.hpp"

namespace onyx::app {

inline constexpr std::string_view kAppName = "OnyxPlayer";
inline constexpr std::string_view kVersion = "1.0.0";

// The answer of Init.
struct InitInfo {
  std::string MediaBaseURL;
  std::string SiteURL;
  std::string Version;
  app::Settings Settings;
  plays::Status Plays;
  std::string StartupError;
};

// One track as the page sees it.
struct LibraryTrack {
  std::string ID;
  std::string Title;
  std::string Slug;
  std::string Lyrics;
  std::string CategoryName;
  std::string CategorySlug;
  bool HasCover = false;
  std::int64_t Duration = 0;
  std::int64_t PlayCount = 0;
  std::int64_t LikeCount = 0;
  std::int64_t Order = 0;
  bool Cached = false;
};

// The answer of LoadLibrary. Tracks is null when there is no list to give.
struct Library {
  std::optional<std::vector<LibraryTrack>> Tracks;
  bool Online = false;
  std::string FetchedAt;
  std::string Error;
};

struct CacheStats {
  std::int64_t Tracks = 0;
  std::int64_t Bytes = 0;
  std::string Dir;
};

struct CacheProgress {
  std::int64_t Done = 0;
  std::int64_t Failed = 0;
  std::int64_t Total = 0;
  bool Running = false;
};

}  // namespace onyx::app

template <>
inline constexpr auto onyx::json::kFields<onyx::app::InitInfo> = std::tuple{
    json::F("mediaBaseURL", &app::InitInfo::MediaBaseURL),
    json::F("siteURL", &app::InitInfo::SiteURL),
    json::F("version", &app::InitInfo::Version),
    json::F("settings", &app::InitInfo::Settings),
    json::F("plays", &app::InitInfo::Plays),
    json::F("startupError", &app::InitInfo::StartupError),
};

template <>
inline constexpr auto onyx::json::kFields<onyx::app::LibraryTrack> = std::tuple{
    json::F("id", &app::LibraryTrack::ID),
    json::F("title", &app::LibraryTrack::Title),
    json::F("slug", &app::LibraryTrack::Slug),
    json::F("lyrics", &app::LibraryTrack::Lyrics),
    json::F("categoryName", &app::LibraryTrack::CategoryName),
    json::F("categorySlug", &app::LibraryTrack::CategorySlug),
    json::F("hasCover", &app::LibraryTrack::HasCover),
    json::F("duration", &app::LibraryTrack::Duration),
    json::F("playCount", &app::LibraryTrack::PlayCount),
    json::F("likeCount", &app::LibraryTrack::LikeCount),
    json::F("order", &app::LibraryTrack::Order),
    json::F("cached", &app::LibraryTrack::Cached),
};

template <>
inline constexpr auto onyx::json::kFields<onyx::app::Library> = std::tuple{
    json::F("tracks", &app::Library::Tracks),
    json::F("online", &app::Library::Online),
    json::F("fetchedAt", &app::Library::FetchedAt),
    json::F("error", &app::Library::Error),
};

template <>
inline constexpr auto onyx::json::kFields<onyx::app::CacheStats> = std::tuple{
    json::F("tracks", &app::CacheStats::Tracks),
    json::F("bytes", &app::CacheStats::Bytes),
    json::F("dir", &app::CacheStats::Dir),
};

template <>
inline constexpr auto onyx::json::kFields<onyx::app::CacheProgress> = std::tuple{
    json::F("done", &app::CacheProgress::Done),
    json::F("failed", &app::CacheProgress::Failed),
    json::F("total", &app::CacheProgress::Total),
    json::F("running", &app::CacheProgress::Running),
};
