// The play queue: every play the page reports is kept in "plays-queue.json" until the
// site has counted it, and a background sender takes the plays to the site, oldest
// first. Plays made offline or lost to a network failure are sent later, also after a
// restart.
//
// Use:
//   auto q = plays::Queue::Open(dir / "plays-queue.json", plays::ClientReporter(client),
//                               [](const plays::Status& s) { /* emit "plays:status" */ });
//   std::jthread sender([&](std::stop_token) { (*q)->Run(appCtx); });
//   (*q)->Add("abc123");                       // from RecordPlay
//   ...
//   auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), plays::kShutdownPass);
//   (*q)->Flush(ctx);                          // last pass at shutdown, then cancel appCtx
//
// Every operation is safe from any thread. No network request is made with the lock held,
// and the change callback is never called with it held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace onyx::api {
class Client;
}

namespace onyx::plays {

// The cap on queued plays; beyond it the oldest are dropped.
inline constexpr std::size_t kMaxEntries = 10000;
// Deadline the application gives the last pass at shutdown.
inline constexpr std::chrono::seconds kShutdownPass{5};

// One play waiting to be counted.
struct Entry {
  std::uint64_t Seq = 0;  // unique among the queued entries
  std::string TrackID;
  core::Time PlayedAt;  // when it was queued, UTC; stored only, never sent

  friend bool operator==(const Entry&, const Entry&) = default;

  static constexpr auto kFields = std::tuple{
      json::F("seq", &Entry::Seq),
      json::F("trackId", &Entry::TrackID),
      json::F("playedAt", &Entry::PlayedAt),
  };
};

// The record of the queue file.
struct FileFormat {
  int Version = 1;
  std::vector<Entry> Entries;

  static constexpr auto kFields = std::tuple{
      json::F("version", &FileFormat::Version),
      json::F("entries", &FileFormat::Entries),
  };
};

// The queue's state as the page sees it (payload of "plays:status").
struct Status {
  int Pending = 0;
  std::string LastError;  // message of the last failed report; empty when none
  core::Time LastSent;    // when a play was last counted; the zero instant when none

  friend bool operator==(const Status&, const Status&) = default;

  static constexpr auto kFields = std::tuple{
      json::F("pending", &Status::Pending),
      json::F("lastError", &Status::LastError),
      json::F("lastSent", &Status::LastSent),
  };
};

// Where plays reach the site. counted true: the site counted it; false: the site took
// the report without counting it; an error: the report did not get through.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual core::Result<bool> ReportPlay(const core::Context& ctx, std::string_view trackID) = 0;
};

// api::Client has no virtual base; this adapter lets the queue report through it.
std::shared_ptr<Reporter> ClientReporter(std::shared_ptr<const api::Client> client);

// Periods of the sender. Tests shorten them; the program uses the defaults.
struct Options {
  std::chrono::steady_clock::duration TickPeriod = std::chrono::seconds(60);
  std::chrono::steady_clock::duration ReportTimeout = std::chrono::seconds(20);
};

class Queue {
 public:
  using OnChange = std::function<void(const plays::Status&)>;

  // Loads the queue file. A missing file gives an empty queue. A file that cannot be read
  // or decoded is moved aside to "<path>.corrupt-YYYYMMDD-hhmmss" (local time), logged,
  // and the queue starts empty; if the move fails, Open fails with its error. Plays whose
  // track identifier is invalid are dropped, with one log line. Writes nothing and starts
  // no thread. onChange may be empty.
  static core::Result<std::unique_ptr<Queue>> Open(const std::filesystem::path& path,
                                                   std::shared_ptr<Reporter> reporter,
                                                   OnChange onChange, Options opts = {});

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue();

  // Queues one play and rewrites the file. A write error is returned, but the play stays
  // queued in memory and is sent like any other. Notifies and kicks the sender. An invalid
  // track identifier is refused ("invalid track id %q") and changes nothing.
  core::Status Add(std::string_view trackID);

  plays::Status Status() const;

  // Wakes the sender; at most one wake-up is kept pending. Never blocks.
  void Kick();

  // The sender loop: a pass at once, then one on every tick and every wake-up, until ctx
  // ends. Call it on one background thread.
  void Run(const core::Context& ctx);

  // One pass over a copy of the queue, oldest first, one play at a time, each report
  // under its own deadline. A counted play leaves the queue. A 404 means the track has left
  // the site: all its queued plays leave, with one log line. A play the site took without
  // counting, or refused with another 4xx of its own (not 401/403/407, which refuse the
  // client, nor 408/429), stays and its track is passed over for the rest of the pass. Any
  // other failure ends the pass and becomes the status's error. A pass that reaches the
  // end clears the error, or keeps the message of a refusal it met. Passes never overlap:
  // a second caller waits (within its own ctx) for the running pass to end, so no play is
  // reported by two passes.
  void Flush(const core::Context& ctx);

 private:
  Queue(std::filesystem::path path, std::shared_ptr<Reporter> reporter, OnChange onChange,
        Options opts);
  friend struct QueueTestPeer;

  void remove(std::uint64_t seq);
  // Takes every queued play of trackID off the queue and rewrites the file; answers how
  // many. lastSent stays: none of them was counted.
  size_t dropTrack(const std::string& trackID);
  void setError(const std::string& message);
  core::Status persistLocked();
  void notify();
  bool acquirePass(const core::Context& ctx);
  void releasePass();
  void flushLocked(const core::Context& ctx);

  const std::filesystem::path path_;
  const std::shared_ptr<Reporter> reporter_;
  const OnChange onChange_;
  const std::size_t maxEntries_ = kMaxEntries;
  const Options opts_;

  mutable std::mutex mu_;  // guards every field below it up to kick_, and the file
  std::vector<Entry> entries_;
  // Each entry's text as it stands in the file, kept beside entries_ so that a write
  // encodes only the new play instead of the whole list.
  std::vector<std::string> encoded_;
  std::string scratch_;  // the file's text; kept so that a write reuses its memory
  std::uint64_t nextSeq_ = 0;
  std::string lastError_;
  core::Time lastSent_;

  // The kick signal: room for one pending wake-up.
  std::mutex kickMu_;
  std::condition_variable kickCv_;
  bool kick_ = false;

  // Pass slot: the shutdown pass may start while a pass of Run is under way; holding the
  // slot for a whole pass keeps the two from reporting the same play twice. A slot, not
  // a mutex, so that waiting for it can end with the caller's context.
  std::mutex passMu_;
  std::condition_variable passCv_;
  bool passBusy_ = false;
};

}  // namespace onyx::plays
