// What the program knows of each saved track beyond its file: whether it was saved
// automatically while listening, and when it was last played; and the limit for the
// automatically saved ones. Kept in "saved-tracks.json" at the cache root. The files stay
// the truth of what is saved: a track without an entry here, or any track when the record
// is missing or broken, counts as saved by hand and is never removed automatically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace onyx::app {

inline constexpr std::string_view kSavedTracksFileName = "saved-tracks.json";

struct SavedTrack {
  std::string ID;
  bool Auto = false;      // saved automatically while listening
  core::Time LastPlayed;  // the zero instant when never played since it was saved

  static constexpr auto kFields = std::tuple{
      json::F("id", &SavedTrack::ID),
      json::F("auto", &SavedTrack::Auto),
      json::F("lastPlayed", &SavedTrack::LastPlayed),
  };
};

// The record's file.
struct SavedTracksFile {
  std::int64_t LimitBytes = 0;  // 0: no limit
  std::vector<SavedTrack> Tracks;

  static constexpr auto kFields = std::tuple{
      json::F("limitBytes", &SavedTracksFile::LimitBytes),
      json::F("tracks", &SavedTracksFile::Tracks),
  };
};

// The answer of GetCacheLimit.
struct CacheLimit {
  std::int64_t Bytes = 0;  // 0: no limit

  static constexpr auto kFields = std::tuple{
      json::F("bytes", &CacheLimit::Bytes),
  };
};

class OfflineStore {
 public:
  // Called with each track whose audio a limit removed, outside the store's lock.
  using OnRemoved = std::function<void(const std::string& id)>;

  // Reads the record leniently: missing is empty; unreadable or broken is logged and
  // empty (every saved file then counts as saved by hand, and there is no limit).
  OfflineStore(std::shared_ptr<cache::Cache> cache, std::filesystem::path file,
               OnRemoved onRemoved);

  // The media server saved a track while it was being listened to; the limit then applies.
  void SavedAutomatically(const std::string& id);
  // The user saved a track (one, or all at once): never removed automatically.
  void SavedByHand(const std::string& id);
  // A play of the track began.
  void Played(const std::string& id);
  // Deletes the track's audio (every file of it; covers stay) and its entry. An id that is
  // not saved is fine. "invalid track id %q" for an id that is no track id.
  core::Status Remove(const std::string& id);
  // The storage was emptied: every entry goes, the limit stays.
  void Cleared();

  std::int64_t Limit() const;
  // 0 removes the limit; a negative one is refused. The limit applies at once.
  core::Status SetLimit(std::int64_t bytes);

  // Removes automatically saved tracks, least recently played first, until their audio
  // fits the limit. Answers the ids removed.
  std::vector<std::string> Enforce();

 private:
  // Entries of tracks whose audio is gone are dropped as the record is written.
  core::Status persistLocked();
  SavedTrack& entryLocked(const std::string& id);
  core::Status removeFiles(const std::string& id) const;

  std::shared_ptr<cache::Cache> cache_;
  std::filesystem::path file_;
  OnRemoved onRemoved_;

  mutable std::mutex mu_;  // record_ and its file
  SavedTracksFile record_;
};

}  // namespace onyx::app
