// The catalogue: fetched from the site, kept as the offline snapshot, answered from the
// snapshot when the site cannot be reached, and held for the download-all job.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/client.hpp"
#include "app/records.hpp"
#include "cache/cache.hpp"
#include "core/context.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "plays/queue.hpp"

namespace onyx::app {

// "library.json": the last catalogue fetched, for offline starts.
struct LibrarySnapshot {
  std::string SiteURL;
  core::Time FetchedAt;
  std::optional<std::vector<api::Track>> Tracks;  // an empty catalogue is written as null
};

class LibraryLoader {
 public:
  using TrackList = std::shared_ptr<const std::vector<api::Track>>;

  // queue is woken after every fetch that reached the site.
  LibraryLoader(std::shared_ptr<api::Client> client, std::shared_ptr<cache::Cache> cache,
                plays::Queue& queue, std::filesystem::path snapshotPath);

  // Fetches the whole catalogue within a minute of ctx. Online: the snapshot is rewritten
  // and cached files of tracks no longer on the site are removed. Offline: the snapshot
  // taken from this site answers, with the fetch's error.
  Library Load(const core::Context& ctx);

  // The catalogue of the last load that had one; null before.
  TrackList Tracks() const;

 private:
  void setTracks(TrackList tracks);
  std::vector<LibraryTrack> view(const std::vector<api::Track>& tracks) const;

  std::shared_ptr<api::Client> client_;
  std::shared_ptr<cache::Cache> cache_;
  plays::Queue& queue_;
  std::filesystem::path snapshotPath_;

  mutable std::mutex mu_;  // tracks_
  TrackList tracks_;
};

}  // namespace onyx::app

template <>
inline constexpr auto onyx::json::kFields<onyx::app::LibrarySnapshot> = std::tuple{
    json::F("siteURL", &app::LibrarySnapshot::SiteURL),
    json::F("fetchedAt", &app::LibrarySnapshot::FetchedAt),
    json::F("tracks", &app::LibrarySnapshot::Tracks),
};
