// The catalogue's two large texts, the snapshot file and the page's answer, encoded page by
// page while later pages are still being fetched, so that little is left to do once the
// last page is in. Pages are copied in by Add and encoded on two threads of the encoder's
// own, one per text; the snapshot's tracks go on to a SnapshotWriter, which streams them to
// disk.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/track.hpp"
#include "app/library_snapshot.hpp"
#include "app/records.hpp"
#include "cache/cache.hpp"
#include "core/error.hpp"
#include "core/serial.hpp"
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
  // whose audio is cached. tracks is the fetched list the pages added up to. As parts, in
  // order, valid while the encoder lives and until the next call.
  std::vector<std::string_view> AnswerParts(const std::vector<api::Track>& tracks,
                                            const cache::IDSet& cached,
                                            const std::string& fetchedAt);

 private:
  // Pages a lane may have waiting before Add waits for it.
  static constexpr size_t kMaxWaiting = 16;

  void encodeSnapshot(const std::vector<api::Track>& page);
  void encodeAnswer(const std::vector<api::Track>& page, std::int64_t first);

  const bool answer_;
  std::int64_t added_ = 0;  // tracks added so far; Add's own

  // The snapshot lane's alone until Finish.
  cache::IDSet ids_;
  SnapshotWriter snapshot_;
  // The answer lane's alone until Finish: each page's view whole, and each track's part of
  // it up to and with "cached":.
  std::deque<std::string> answerPages_;
  std::vector<std::string_view> answerTracks_;
  std::string answerTail_;

  // Last: they stop before the state their jobs use goes.
  core::SerialWorker snapshotLane_;
  core::SerialWorker answerLane_;
};

}  // namespace onyx::app
