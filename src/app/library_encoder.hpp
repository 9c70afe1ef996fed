// The catalogue's two large texts, the snapshot file and the page's answer, encoded page by
// page while later pages are still being fetched, so that little is left to do once the
// last page is in. Pages are copied in on the fetch's thread and encoded on a thread of
// the encoder's own; the snapshot's tracks go on to a SnapshotWriter, which streams them to
// disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/track.hpp"
#include "app/library_snapshot.hpp"
#include "app/records.hpp"
#include "cache/cache.hpp"
#include "core/error.hpp"
#include "core/time.hpp"

namespace onyx::app {

// The page's view of one site track.
LibraryTrack ToLibraryTrack(const api::Track& t, std::int64_t order, bool cached);

class LibraryEncoder {
 public:
  // answer: also prepare the page's answer (the bound call's path). snapshot: where the
  // snapshot of siteURL's catalogue goes (see SnapshotWriter); without a successful Save
  // nothing is left there.
  LibraryEncoder(bool answer, std::filesystem::path snapshot, std::string siteURL);
  ~LibraryEncoder();
  LibraryEncoder(const LibraryEncoder&) = delete;
  LibraryEncoder& operator=(const LibraryEncoder&) = delete;

  // The tracks a page added to the catalogue, in page order; one call at a time, from any
  // thread.
  void Add(std::span<const api::Track> tracks);
  // Waits until everything added is encoded. The calls below are for after it; Save may
  // run on another thread at the same time as IDs and Answer.
  void Finish();

  // The identifiers of every track added.
  const cache::IDSet& IDs() const { return ids_; }
  // Puts the snapshot in place for the tracks added, fetched at fetchedAt: the layout of
  // librarySnapshot, byte for byte (see SnapshotWriter::Save). Once only.
  core::Status Save(core::Time fetchedAt) { return snapshot_.Save(fetchedAt); }
  // The compact JSON of the online Library for the tracks added, cached marking the ones
  // whose audio is cached. tracks is the fetched list the pages added up to.
  std::string Answer(const std::vector<api::Track>& tracks, const cache::IDSet& cached,
                     const std::string& fetchedAt) const;

 private:
  void run();
  void encode(const std::vector<api::Track>& page);

  const bool answer_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<api::Track>> pending_;
  bool busy_ = false;
  bool stop_ = false;

  // Written by the encoding thread only; read after Finish.
  cache::IDSet ids_;
  SnapshotWriter snapshot_;
  std::string answerTracks_;        // each track's JSON up to and with "cached":
  std::vector<size_t> answerEnds_;  // where each track's part ends in answerTracks_
  std::int64_t count_ = 0;

  std::jthread thread_;
};

}  // namespace onyx::app
