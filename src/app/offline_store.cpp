/*
 * Keeps the record of saved tracks (per track whether it was saved automatically and when it was
 * last played, plus the byte limit) and enforces that limit. Every change happens under mu_ and is
 * followed by persistLocked. persistLocked writes only entries whose audio the cache still has,
 * and trims the in-memory record to match. Enforce evicts automatic saves, least recently played
 * first, until their total size fits. It then reports each evicted id through onRemoved_ after
 * releasing the lock. The constructor reads the file leniently, so a bad record just starts empty.
 */
#include "app/offline_store.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "api/track.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

namespace fs = std::filesystem;

namespace {

// More files of one track than this cannot stem from the site's formats; a deletion that
// keeps failing silently must not loop for ever.
constexpr int kMaxFilesPerTrack = 32;

}  // namespace

// On a failed read record_ stays default: no entries and limit 0.
OfflineStore::OfflineStore(std::shared_ptr<cache::Cache> cache, fs::path file, OnRemoved onRemoved)
    : cache_(std::move(cache)), file_(std::move(file)), onRemoved_(std::move(onRemoved)) {
  SavedTracksFile rec;
  auto found = fsutil::ReadJSON(file_, rec);
  if (!found) {
    log::Printf(
        "cache: saved-tracks record unreadable, every saved track counts as saved by hand: {}",
        found.error().Message());
    return;
  }
  std::unordered_set<std::string> seen;
  // Entries with an invalid id, and later duplicates of an id, are dropped; the first occurrence
  // wins.
  std::erase_if(rec.Tracks, [&](const SavedTrack& t) {
    return !api::ValidID(t.ID) || !seen.insert(t.ID).second;
  });
  if (rec.LimitBytes < 0) rec.LimitBytes = 0;
  record_ = std::move(rec);
}

// Returns the existing entry, or appends one with Auto false and a zero LastPlayed; the reference
// is valid until record_.Tracks next grows.
SavedTrack& OfflineStore::entryLocked(const std::string& id) {
  auto it = std::ranges::find(record_.Tracks, id, &SavedTrack::ID);
  if (it != record_.Tracks.end()) return *it;
  record_.Tracks.push_back(SavedTrack{id, false, {}});
  return record_.Tracks.back();
}

// Filtering against the cache means a track deleted by other means loses its entry here, both on
// disk and in memory.
core::Status OfflineStore::persistLocked() {
  auto cached = cache_->CachedIDs(api::kAudio);
  SavedTracksFile out;
  out.LimitBytes = record_.LimitBytes;
  for (const auto& t : record_.Tracks)
    if (cached.contains(t.ID)) out.Tracks.push_back(t);
  record_.Tracks = out.Tracks;
  auto st = fsutil::WriteJSONAtomic(file_, out);
  if (!st) log::Printf("cache: write {}: {}", file_.string(), st.error().Message());
  return st;
}

// Enforce runs after the lock is released because it takes mu_ itself and calls onRemoved_ outside
// it.
void OfflineStore::SavedAutomatically(const std::string& id) {
  if (!api::ValidID(id)) return;
  {
    std::lock_guard lk(mu_);
    auto& e = entryLocked(id);
    e.Auto = true;
    // Stamping now makes a new automatic save rank as most recently played, so it is evicted last
    // among equals in age.
    e.LastPlayed = core::Time::Now();  // saved while it played
    (void)persistLocked();
  }
  Enforce();
}

void OfflineStore::SavedByHand(const std::string& id) {
  if (!api::ValidID(id)) return;
  std::lock_guard lk(mu_);
  auto it = std::ranges::find(record_.Tracks, id, &SavedTrack::ID);
  // A track with no entry already counts as saved by hand, so nothing changes.
  if (it == record_.Tracks.end() || !it->Auto) return;  // by hand already: nothing to write
  it->Auto = false;
  (void)persistLocked();
}

void OfflineStore::Played(const std::string& id) {
  // Only tracks whose audio is present get an entry; an entry created here has Auto false.
  if (!api::ValidID(id) || !cache_->Lookup(api::kAudio, id)) return;
  std::lock_guard lk(mu_);
  entryLocked(id).LastPlayed = core::Time::Now();
  (void)persistLocked();
}

core::Status OfflineStore::removeFiles(const std::string& id) const {
  // Each pass deletes the file Lookup finds first, e.g. .mp3 then .m4a take two passes, and the
  // third Lookup finds none.
  for (int i = 0; i < kMaxFilesPerTrack; ++i) {
    auto e = cache_->Lookup(api::kAudio, id);
    if (!e) return {};
    if (auto st = fsutil::RemoveFile(e->Path); !st) return st;
  }
  return core::Fail(core::Errorf("remove {}: more than {} files", id, kMaxFilesPerTrack));
}

core::Status OfflineStore::Remove(const std::string& id) {
  if (!api::ValidID(id)) return core::Fail(core::Errorf("invalid track id {}", core::Quote(id)));
  std::lock_guard lk(mu_);
  auto st = removeFiles(id);
  // The entry goes even when a file could not be deleted; that deletion's status is what is
  // returned.
  std::erase_if(record_.Tracks, [&](const SavedTrack& t) { return t.ID == id; });
  (void)persistLocked();
  return st;
}

void OfflineStore::Cleared() {
  std::lock_guard lk(mu_);
  record_.Tracks.clear();
  (void)persistLocked();
}

std::int64_t OfflineStore::Limit() const {
  std::lock_guard lk(mu_);
  return record_.LimitBytes;
}

core::Status OfflineStore::SetLimit(std::int64_t bytes) {
  if (bytes < 0) return core::Fail(core::Errorf("invalid storage limit {}", bytes));
  core::Status st;
  {
    std::lock_guard lk(mu_);
    record_.LimitBytes = bytes;
    st = persistLocked();
  }
  Enforce();
  return st;
}

std::vector<std::string> OfflineStore::Enforce() {
  std::vector<std::string> removed;
  {
    std::lock_guard lk(mu_);
    // A limit of 0 means no limit.
    if (record_.LimitBytes <= 0) return {};
    struct Candidate {
      std::string ID;
      core::Time LastPlayed;
      std::uintmax_t Size;
    };
    std::vector<Candidate> autos;
    std::uintmax_t total = 0;
    for (const auto& t : record_.Tracks) {
      // Only automatic entries with a present file of readable size count toward the limit;
      // hand-saved files never do.
      if (!t.Auto) continue;
      auto e = cache_->Lookup(api::kAudio, t.ID);
      if (!e) continue;
      std::error_code ec;
      auto size = fs::file_size(e->Path, ec);
      if (ec) continue;
      autos.push_back({t.ID, t.LastPlayed, size});
      total += size;
    }
    const auto limit = static_cast<std::uintmax_t>(record_.LimitBytes);
    if (total <= limit) return {};
    // Example: limit 250 and three 100-byte automatic tracks make a total of 300, so the least
    // recently played goes, leaving 200.
    std::ranges::stable_sort(
        autos, [](const Candidate& a, const Candidate& b) { return a.LastPlayed < b.LastPlayed; });
    for (const auto& c : autos) {
      if (total <= limit) break;
      // A failed deletion keeps its size in the total, and the next candidate is tried.
      if (auto st = removeFiles(c.ID); !st) {
        log::Printf("cache: over the storage limit, {}", st.error().Message());
        continue;
      }
      log::Printf("cache: over the storage limit, removed {}", c.ID);
      total -= c.Size;
      removed.push_back(c.ID);
    }
    std::erase_if(record_.Tracks, [&](const SavedTrack& t) {
      return std::ranges::find(removed, t.ID) != removed.end();
    });
    (void)persistLocked();
  }
  // Callbacks run without mu_, so they may call back into the store.
  if (onRemoved_)
    for (const auto& id : removed) onRemoved_(id);
  return removed;
}

}  // namespace onyx::app
