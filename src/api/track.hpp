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
};

struct TracksPage {
  std::vector<Track> Tracks;
  std::int64_t Total = 0;
  bool HasMore = false;
  std::int64_t Page = 0;
};

struct PlayAnswer {
  bool OK = false;
  bool Counted = false;
};

}  // namespace onyx::api

template <>
inline constexpr auto onyx::json::kFields<onyx::api::Track> = std::tuple{
    json::F("id", &api::Track::ID),
    json::F("title", &api::Track::Title),
    json::F("slug", &api::Track::Slug),
    json::F("lyrics", &api::Track::Lyrics),
    json::F("categoryName", &api::Track::CategoryName),
    json::F("categorySlug", &api::Track::CategorySlug),
    json::F("hasCover", &api::Track::HasCover),
    json::F("duration", &api::Track::Duration),
    json::F("downloadCount", &api::Track::DownloadCount),
    json::F("playCount", &api::Track::PlayCount),
    json::F("likeCount", &api::Track::LikeCount),
};

template <>
inline constexpr auto onyx::json::kFields<onyx::api::TracksPage> = std::tuple{
    json::F("tracks", &api::TracksPage::Tracks),
    json::F("total", &api::TracksPage::Total),
    json::F("hasMore", &api::TracksPage::HasMore),
    json::F("page", &api::TracksPage::Page),
};

template <>
inline constexpr auto onyx::json::kFields<onyx::api::PlayAnswer> = std::tuple{
    json::F("ok", &api::PlayAnswer::OK),
    json::F("counted", &api::PlayAnswer::Counted),
};
