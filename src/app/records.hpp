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
// Init copies this into InitInfo::Version.
inline constexpr std::string_view kVersion = "1.0.0";

// The answer of Init.
struct InitInfo {
  std::string MediaBaseURL;
  std::string SiteURL;
  std::string Version;
  // When start-up failed, Init reports AutoCache as false here.
  app::Settings Settings;
  plays::Status Plays;
  // Empty after a good start; on failure it holds the error text and the two URLs stay empty.
  std::string StartupError;

  // Each json::F pairs the key the page uses with the member it reads.
  static constexpr auto kFields = std::tuple{
      json::F("mediaBaseURL", &InitInfo::MediaBaseURL),
      json::F("siteURL", &InitInfo::SiteURL),
      json::F("version", &InitInfo::Version),
      json::F("settings", &InitInfo::Settings),
      json::F("plays", &InitInfo::Plays),
      json::F("startupError", &InitInfo::StartupError),
  };
};

// One track as the page sees it.
struct LibraryTrack {
  std::string ID;
  std::string Title;
  std::string Slug;
  std::string Lyrics;
  std::string CategoryName;
  std::string CategorySlug;
  // Only whether a cover exists is carried; no cover address is part of the record.
  bool HasCover = false;
  std::int64_t Duration = 0;
  std::int64_t PlayCount = 0;
  std::int64_t LikeCount = 0;
  std::int64_t Order = 0;
  bool Cached = false;

  static constexpr auto kFields = std::tuple{
      json::F("id", &LibraryTrack::ID),
      json::F("title", &LibraryTrack::Title),
      json::F("slug", &LibraryTrack::Slug),
      json::F("lyrics", &LibraryTrack::Lyrics),
      json::F("categoryName", &LibraryTrack::CategoryName),
      json::F("categorySlug", &LibraryTrack::CategorySlug),
      json::F("hasCover", &LibraryTrack::HasCover),
      json::F("duration", &LibraryTrack::Duration),
      json::F("playCount", &LibraryTrack::PlayCount),
      json::F("likeCount", &LibraryTrack::LikeCount),
      json::F("order", &LibraryTrack::Order),
      json::F("cached", &LibraryTrack::Cached),
  };
};

// The answer of LoadLibrary. Tracks is null when there is no list to give.
struct Library {
  // An unset optional rather than an empty vector, so "no list" stays distinct from a list with no
  // tracks.
  std::optional<std::vector<LibraryTrack>> Tracks;
  bool Online = false;
  std::string FetchedAt;
  // LoadLibrary puts the readiness error here before start-up has finished.
  std::string Error;

  static constexpr auto kFields = std::tuple{
      json::F("tracks", &Library::Tracks),
      json::F("online", &Library::Online),
      json::F("fetchedAt", &Library::FetchedAt),
      json::F("error", &Library::Error),
  };
};

struct CacheStats {
  // All zero while not ready, since GetCacheStats then returns the default record.
  std::int64_t Tracks = 0;
  std::int64_t Bytes = 0;
  // The cache folder as a string, filled by GetCacheStats.
  std::string Dir;

  static constexpr auto kFields = std::tuple{
      json::F("tracks", &CacheStats::Tracks),
      json::F("bytes", &CacheStats::Bytes),
      json::F("dir", &CacheStats::Dir),
  };
};

struct CacheProgress {
  std::int64_t Done = 0;
  std::int64_t Failed = 0;
  std::int64_t Total = 0;
  bool Running = false;

  static constexpr auto kFields = std::tuple{
      json::F("done", &CacheProgress::Done),
      json::F("failed", &CacheProgress::Failed),
      json::F("total", &CacheProgress::Total),
      json::F("running", &CacheProgress::Running),
  };
};

}  // namespace onyx::app
