// "library.json" written while it is being made. Its tracks arrive page by page during the
// fetch; a thread of the writer's own puts them into a temporary file beside the target as
// they come and flushes them to stable storage meanwhile, so that once the fetch is done only
// the last part, the header (which holds the fetch's instant) and a short flush remain.
//
// The layout is exactly that of librarySnapshot's encoding:
//   {\n  "siteURL": <url>,\n  "fetchedAt": <instant>,\n  "tracks": [\n    <track>,\n    <track>\n
//   ]\n}
// with "tracks": null for an empty catalogue. The instant's text is one of 20 to 30 bytes
// long (trailing zeros of its fraction are cut), so the tracks go after room for a header
// with all nine digits, the usual case; any other length writes the whole text again.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

class SnapshotWriter {
 public:
  // The tracks list's elements sit at this depth of indentation, and are separated so.
  static constexpr size_t kTrackDepth = 2;
  static constexpr std::string_view kElementSeparator = ",\n    ";

  // Streams into a temporary file beside path when path's folder exists; otherwise (or when
  // that file cannot be made) Save writes the text whole, creating the folder, so that a
  // load whose fetch fails never creates anything. Without a successful Save nothing is
  // left on disk.
  SnapshotWriter(std::filesystem::path path, std::string siteURL);
  ~SnapshotWriter();
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  // Appends tracks to the list: one or more elements' text, joined by kElementSeparator.
  // One thread at a time, all before Save.
  void AddTracks(std::string_view elements);
  // A track could not be encoded: Save answers "encode <name>: <cause>" (the first cause).
  void Fail(core::Error cause);

  // Puts the document in place for fetchedAt. A track or instant that cannot be encoded
  // answers "encode <name>: <cause>"; a failure to write, then or while streaming, the
  // file system's error. Either way the target keeps its old content. Once only.
  core::Status Save(core::Time fetchedAt);

 private:
  struct Part {
    off_t offset;
    std::shared_ptr<const std::string> text;
  };

  void seal();
  void run();
  void stopWriter();
  std::string header(std::string_view at) const;
  std::string text(std::string_view at) const;

  const std::filesystem::path path_;
  const std::string siteURL_;
  const size_t headerRoom_;  // the header's length with a nine-digit fraction

  // The caller's side: the list so far, as sealed parts and the part being filled.
  bool empty_ = true;
  std::vector<std::shared_ptr<const std::string>> parts_;
  size_t sealed_ = 0;  // bytes in parts_
  std::string current_;
  std::optional<core::Error> encodeErr_;

  // Between the caller and the writing thread. file_ belongs to the writing thread while
  // it runs, and to Save once it has ended.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Part> queue_;
  bool flushDue_ = false;  // written but not flushed yet
  bool stop_ = false;
  std::optional<core::Error> streamErr_;
  std::optional<fsutil::AtomicFile> file_;
  std::jthread thread_;
};

}  // namespace onyx::app
