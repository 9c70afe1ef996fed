// The media cache: audio files and cover images on disk, keyed by track id.
//
// Layout below the root folder (<stem> is FileStem of the id: the id, escaped only for
// names Windows reserves):
//   audio/<stem><ext>, cover/<stem><ext>   one cached file: the site's complete answer
//   <kind>/.<stem>.<digits>.tmp            a download in progress
// The disk is the only record: every query reads the folder afresh, nothing is indexed
// in memory, so files added or removed by hand are seen by the next query.
//
// Queries (Lookup, CachedIDs, Stats, Prune, Clear) take no lock and may run at any time,
// also while downloads run; downloads write only ".tmp" files until their final rename,
// so no query hands out a half-written file and Clear never deletes one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"

namespace onyx::cache {

// A cached file as handed out: its full path and the content type its extension gives.
struct Entry {
  std::filesystem::path Path;
  std::string ContentType;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The stem of a track's file names: the id itself, except for the names Windows keeps for
// devices (con, prn, aux, nul, com0..com9, lpt0..lpt9), which no file may bear there, with
// or without an extension. Those take a trailing "_" ("con" -> "con_.mp3"); "_" is no id
// character, so the escape never meets another id's stem. The same on every platform, so
// one cache folder means the same everywhere.
std::string FileStem(std::string_view id);
// The id whose files bear stem, or nothing: the reverse of FileStem. A reserved name
// without its escape, an escape of a name that needs none, or anything that is not an id
// names no id.
std::optional<std::string> IDOfStem(std::string_view stem);

// A set of track ids (ordered; heterogeneous lookup with string_view).
using IDSet = std::set<std::string, std::less<>>;

// What Stats answers.
struct Usage {
  std::int64_t Tracks = 0;  // ids that have a cached audio file
  std::int64_t Bytes = 0;   // every file below the root, temporary downloads included

  friend bool operator==(const Usage&, const Usage&) = default;
};

// A cover larger than this is refused and not stored (the page keeps its placeholder):
// real covers are well under a megabyte, and a site must not fill the disk through them.
inline constexpr std::int64_t kMaxCoverBytes = 16 * 1024 * 1024;

// Media type (lower case, no parameters) -> extension given to a stored download.
const std::map<std::string, std::string, std::less<>>& ExtensionByType();
// File extension (dot included, case-sensitive) -> content type of a handed-out file.
const std::map<std::string, std::string, std::less<>>& TypeByExtension();

// TypeByExtension of ext, or "application/octet-stream" when the table lacks it.
std::string ContentTypeForExtension(std::string_view ext);

// The media type of a Content-Type header value: what stands before the first ";",
// trimmed and lower-cased, when it is one token or two tokens joined by "/" (tokens as
// RFC 2045 defines them); empty otherwise, and for a missing header.
std::string MediaTypeOf(std::optional<std::string_view> header);

// True for a non-empty RFC 2045 token: printable ASCII without space and tspecials.
bool IsToken(std::string_view s);

class Cache {
 public:
  // Creates root/audio and root/cover (0755, parents included) and deletes stale
  // temporary downloads left by an earlier run, logging each it cannot delete.
  // Fails only when a kind folder cannot be created: "create cache dir: <cause>".
  // Every download runs under ctx (cancelled at shut-down), never under a caller's.
  static core::Result<std::unique_ptr<Cache>> New(const core::Context& ctx,
                                                  std::filesystem::path root,
                                                  std::shared_ptr<const api::Client> client);

  // Cancels the downloads still running and waits for their tasks; their temporary
  // files are deleted. Callers must have stopped calling Fetch.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The root folder given to New.
  const std::filesystem::path& Dir() const { return dir_; }

  // The cached file of kind ("audio"/"cover") and id: the first name in byte order that
  // begins with FileStem(id) + "." and does not end in ".tmp". An invalid id finds nothing
  // without touching the disk; an unreadable folder holds nothing.
  std::optional<Entry> Lookup(std::string_view kind, std::string_view id) const;

  // Ids with a cached file of kind: regular files (links to them included; no folders,
  // FIFOs or devices) whose names do not begin with "." and do not end in ".tmp", whose
  // stem (up to the last ".") names an id (IDOfStem). An unreadable folder is logged and
  // answers the empty set.
  IDSet CachedIDs(std::string_view kind) const;

  // Cached audio tracks and the bytes of every file below the root. Never fails.
  Usage Stats() const;

  // Deletes, per kind, the file Lookup names for every cached id not in keep. Failed
  // deletions are logged and not counted. Answers the number of files deleted.
  std::int64_t Prune(const IDSet& keep) const;

  // Deletes every file of both kind folders except temporary downloads; folders stay.
  // Goes on past failures and answers them together, one message per line.
  core::Status Clear() const;

  // The cached file of kind and id, downloading it first when it is not cached. However
  // many callers ask for one key at once, the site is asked once and all receive the
  // same answer. ctx limits only this caller's wait: when it ends first the answer is
  // its error, while the download goes on and its file still lands in the cache.
  // A 404 from the site answers api::ErrNotFound() itself. A cover of more than
  // kMaxCoverBytes fails and leaves nothing behind. An invalid id, or a kind
  // other than "audio" and "cover", is refused before the disk or the site is touched.
  // The file is flushed to stable storage before it takes its final name, so a power
  // cut never leaves a short file that later lookups would hand out as complete.
  core::Result<Entry> Fetch(const core::Context& ctx, std::string_view kind, std::string_view id);

 private:
  struct Call;
  friend struct CacheTestPeer;  // counts the waiters of a download in tests

  Cache(const core::Context& ctx, std::filesystem::path root,
        std::shared_ptr<const api::Client> client);

  core::Result<Entry> download(const std::string& kind, const std::string& id);
  void removeStaleTemps() const;

  std::filesystem::path dir_;
  std::shared_ptr<const api::Client> client_;
  core::Context ctx_;        // a child of the context given to New; downloads run under it
  core::CancelFunc cancel_;  // ends ctx_ when the cache is destroyed

  std::mutex mu_;  // guards inflight_
  std::map<std::string, std::shared_ptr<Call>, std::less<>> inflight_;
  core::TaskGroup downloads_;  // one task per key in flight; the destructor joins them
};

}  // namespace onyx::cache
