// The catalogue: fetched from the site, kept as the offline snapshot, answered from the
// snapshot when the site cannot be reached, and held for the download-all job.
#pragma once

#include <condition_variable>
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

  static constexpr auto kFields = std::tuple{
      json::F("siteURL", &LibrarySnapshot::SiteURL),
      json::F("fetchedAt", &LibrarySnapshot::FetchedAt),
      json::F("tracks", &LibrarySnapshot::Tracks),
  };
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
  // One load runs at a time: a call made while one runs waits for it and answers what it
  // answers (one fetch, one snapshot write, one memory budget for any number of callers);
  // a call made after it has ended starts a new one.
  Library Load(const core::Context& ctx);

  // The catalogue of the last load that had one; null before.
  TrackList Tracks() const;

 private:
  friend struct AppTestPeer;  // counts the calls waiting for a load in tests

  // The load in progress, shared by the calls that wait for it.
  struct Flight {
    bool done = false;
    std::shared_ptr<const Library> answer;  // null when the load ended without one
  };

  Library load(const core::Context& ctx);
  // Ends the load in progress: those waiting get lib (none: they try for themselves).
  void land(Flight& f, const Library* lib);
  void setTracks(TrackList tracks);
  std::vector<LibraryTrack> view(const std::vector<api::Track>& tracks) const;

  std::shared_ptr<api::Client> client_;
  std::shared_ptr<cache::Cache> cache_;
  plays::Queue& queue_;
  std::filesystem::path snapshotPath_;

  mutable std::mutex mu_;  // tracks_
  TrackList tracks_;

  // Guards flight_ and waiters_; a lock of its own so that waiting for a load never holds
  // up readers of tracks_. Not held across the load.
  std::mutex loadMu_;
  std::condition_variable loadDone_;
  std::shared_ptr<Flight> flight_;  // the load in progress, if any
  int waiters_ = 0;                 // calls waiting for it
};

}  // namespace onyx::app
