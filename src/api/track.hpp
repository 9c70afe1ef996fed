// The site's records and the track-identifier rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace onyx::api {

// "audio" or "cover"; where both are handled, audio comes first.
inline constexpr std::string_view kAudio = "audio";
inline constexpr std::string_view kCover = "cover";

// True exactly for 1 to 64 characters, each an ASCII lower-case letter or digit.
bool ValidID(std::string_view id);

struct Track {
  std::string ID;
  std::string Title;
  std::string Slug;
  std::optional<std::string> Lyrics;
  std::optional<std::string> CategoryName;
  std::optional<std::string> CategorySlug;
  bool HasCover = false;
  std::optional<std::int64_t> Duration;
  std::int64_t DownloadCount = 0;
  std::int64_t PlayCount = 0;
  std::int64_t LikeCount = 0;

  friend bool operator==(const Track&, const Track&) = default;

  static constexpr auto kFields = std::tuple{
      json::F("id", &Track::ID),
      json::F("title", &Track::Title),
      json::F("slug", &Track::Slug),
      json::F("lyrics", &Track::Lyrics),
      json::F("categoryName", &Track::CategoryName),
      json::F("categorySlug", &Track::CategorySlug),
      json::F("hasCover", &Track::HasCover),
      json::F("duration", &Track::Duration),
      json::F("downloadCount", &Track::DownloadCount),
      json::F("playCount", &Track::PlayCount),
      json::F("likeCount", &Track::LikeCount),
  };
};

struct TracksPage {
  std::vector<Track> Tracks;
  std::int64_t Total = 0;
  bool HasMore = false;
  std::int64_t Page = 0;

  static constexpr auto kFields = std::tuple{
      json::F("tracks", &TracksPage::Tracks),
      json::F("total", &TracksPage::Total),
      json::F("hasMore", &TracksPage::HasMore),
      json::F("page", &TracksPage::Page),
  };
};

struct PlayAnswer {
  bool OK = false;
  bool Counted = false;

  static constexpr auto kFields = std::tuple{
      json::F("ok", &PlayAnswer::OK),
      json::F("counted", &PlayAnswer::Counted),
  };
};

}  // namespace onyx::api
