/*
 * Fetches the site's whole catalogue, keeps it as the offline snapshot, and falls back to that
 * snapshot when the fetch fails. Load lets only one load run at a time. The first caller creates a
 * Flight, runs load outside loadMu_, then lands the Flight. Callers arriving meanwhile wait on
 * loadDone_ and return a copy of its answer. load publishes the track list through setTracks, so
 * Tracks can hand out the shared list under mu_. view turns API tracks into numbered rows and
 * marks the ones whose audio is cached.
 */
#include "app/library_loader.hpp"

#include "core/log.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

namespace {

// Absent optional fields become empty strings or a zero duration; order is the track's position in
// the fetched list.
LibraryTrack ToLibraryTrack(const api::Track& t, std::int64_t order, bool cached) {
  LibraryTrack lt;
  lt.ID = t.ID;
  lt.Title = t.Title;
  lt.Slug = t.Slug;
  lt.Lyrics = t.Lyrics.value_or("");
  lt.CategoryName = t.CategoryName.value_or("");
  lt.CategorySlug = t.CategorySlug.value_or("");
  lt.HasCover = t.HasCover;
  lt.Duration = t.Duration.value_or(0);
  lt.PlayCount = t.PlayCount;
  lt.LikeCount = t.LikeCount;
  lt.Order = order;
  lt.Cached = cached;
  return lt;
}

}  // namespace

LibraryLoader::LibraryLoader(std::shared_ptr<api::Client> client,
                             std::shared_ptr<cache::Cache> cache, plays::Queue& queue,
                             std::filesystem::path snapshotPath)
    : client_(std::move(client)),
      cache_(std::move(cache)),
      queue_(queue),
      snapshotPath_(std::move(snapshotPath)) {}

LibraryLoader::TrackList LibraryLoader::Tracks() const {
  std::lock_guard lk(mu_);
  return tracks_;
}

void LibraryLoader::setTracks(TrackList tracks) {
  std::unique_lock lk(mu_);
  // The old list moves into the parameter, so it is destroyed when this function returns, after
  // the unlock.
  std::swap(tracks_, tracks);
  lk.unlock();
  // The list replaced is freed here, outside the lock.
}

std::vector<LibraryTrack> LibraryLoader::view(const std::vector<api::Track>& tracks) const {
  // The cached set is read once per view, e.g. three tracks with only the second cached give Order
  // 0, 1, 2 and Cached false, true, false.
  cache::IDSet cached = cache_->CachedIDs(api::kAudio);
  std::vector<LibraryTrack> out;
  out.reserve(tracks.size());
  std::int64_t order = 0;
  for (const auto& t : tracks) {
    out.push_back(ToLibraryTrack(t, order, cached.contains(t.ID)));
    ++order;
  }
  return out;
}

Library LibraryLoader::Load(const core::Context& appCtx) {
  std::unique_lock lk(loadMu_);
  // A joined load that ends without an answer sends the caller round again, where it may join a
  // load another caller started meanwhile.
  for (;;) {
    if (!flight_) break;
    // joined keeps the Flight alive after land resets flight_, so the wait predicate can still
    // read done.
    auto joined = flight_;
    ++waiters_;
    loadDone_.wait(lk, [&] { return joined->done; });
    --waiters_;
    if (joined->answer) return *joined->answer;
    // That load ended without an answer (it threw): this call tries for itself.
  }
  // flight_ is set before the lock is released, so calls arriving from now on join this load
  // instead of starting a second one.
  auto mine = std::make_shared<Flight>();
  flight_ = mine;
  lk.unlock();
  // Those waiting are told on every way out, an exception included.
  struct Unlanded {
    LibraryLoader& l;
    Flight& f;
    bool landed = false;
    ~Unlanded() {
      if (!landed) l.land(f, nullptr);
    }
  } guard{*this, *mine};
  Library lib = load(appCtx);
  // landed is set only after land returns, so if land's copy throws, the guard still wakes the
  // waiters, with no answer.
  land(*mine, &lib);
  guard.landed = true;
  return lib;
}

void LibraryLoader::land(Flight& f, const Library* lib) {
  std::lock_guard lk(loadMu_);
  // Copied only for those waiting; no one can join this load from here on.
  if (lib != nullptr && waiters_ > 0) f.answer = std::make_shared<const Library>(*lib);
  f.done = true;
  // Clearing flight_ makes any later call start a fresh load.
  flight_.reset();
  loadDone_.notify_all();
}

Library LibraryLoader::load(const core::Context& appCtx) {
  Library lib;
  // Release calls cancel on every return path, ending the timeout context.
  auto [ctx, cancel] = core::WithTimeout(appCtx, std::chrono::seconds(60));
  struct Release {
    core::CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};

  auto fetched = client_->FetchAllTracks(ctx);
  if (fetched) {
    const core::Time now = core::Time::Now();
    LibrarySnapshot snap;
    snap.SiteURL = client_->BaseURL();
    snap.FetchedAt = now;
    // An empty catalogue is written as null.
    if (!fetched->empty()) snap.Tracks = std::move(*fetched);
    if (auto st = fsutil::WriteJSONAtomic(snapshotPath_, snap); !st)
      log::Printf("library: save snapshot: {}", st.error().Message());
    // The tracks are taken back out of snap after the write; a null list becomes an empty vector.
    auto list = std::make_shared<const std::vector<api::Track>>(
        std::move(snap.Tracks).value_or(std::vector<api::Track>{}));
    cache::IDSet ids;
    for (const auto& t : *list) ids.insert(t.ID);
    // Only files of ids absent from the fetched catalogue are pruned.
    if (auto pruned = cache_->Prune(ids); pruned > 0)
      log::Printf("library: removed {} cached file(s) of tracks no longer on the site", pruned);
    setTracks(list);
    queue_.Kick();
    lib.Tracks = view(*list);
    lib.Online = true;
    lib.FetchedAt = now.FormatSeconds();
    return lib;
  }

  log::Printf("library: site unreachable, using offline snapshot: {}", fetched.error().Message());
  LibrarySnapshot snap;
  auto found = fsutil::ReadJSON(snapshotPath_, snap);
  if (!found) log::Printf("library: read snapshot: {}", found.error().Message());
  // The snapshot answers only if it was read, exists, and was taken from the same base URL;
  // otherwise the result has no tracks and tracks_ keeps its previous list.
  if (found && *found && snap.SiteURL == client_->BaseURL()) {
    auto list = std::make_shared<const std::vector<api::Track>>(
        std::move(snap.Tracks).value_or(std::vector<api::Track>{}));
    setTracks(list);
    lib.Tracks = view(*list);
    lib.FetchedAt = snap.FetchedAt.FormatSeconds();
  }
  // The offline result carries the fetch's error even when the snapshot supplied tracks.
  lib.Online = false;
  lib.Error = fetched.error().Message();
  return lib;
}

}  // namespace onyx::app
