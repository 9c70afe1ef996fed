// The catalogue: fetched from the site, kept as the offline snapshot, answered from the
// snapshot when the site cannot be reached.
#include <future>

#include "app/app.hpp"
#include "core/log.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

void App::setTracks(std::shared_ptr<const std::vector<api::Track>> tracks) {
  std::lock_guard lk(mu_);
  tracks_ = std::move(tracks);
}

std::vector<LibraryTrack> App::view(const std::vector<api::Track>& tracks) const {
  cache::IDSet cached = cache_->CachedIDs(api::kAudio);
  std::vector<LibraryTrack> out;
  out.reserve(tracks.size());
  std::int64_t order = 0;
  for (const auto& t : tracks) {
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
    lt.Order = order++;
    lt.Cached = cached.contains(t.ID);
    out.push_back(std::move(lt));
  }
  return out;
}

// The snapshot is written straight from the fetched list, in the layout of
// librarySnapshot, rather than copying the whole catalogue into that record first.
core::Status App::writeSnapshot(const std::vector<api::Track>& tracks, core::Time fetchedAt) const {
  json::Writer w(true);
  w.BeginObject();
  w.Key("siteURL");
  w.String(client_->BaseURL());
  w.Key("fetchedAt");
  w.Time(fetchedAt);
  w.Key("tracks");
  if (tracks.empty()) {
    w.Null();  // an empty catalogue is written as null
  } else {
    json::WriteValue(w, tracks);
  }
  w.EndObject();
  auto path = snapshotPath();
  auto text = std::move(w).Finish();
  if (!text) return core::Fail(core::Error::Wrap("encode " + path.filename().string(), text.error()));
  return fsutil::WriteFileAtomic(path, *text, 0644);
}

Library App::LoadLibrary() { return loadLibrary(nullptr); }

Library App::loadLibrary(std::string* answerJSON) {
  Library lib;
  auto answer = [&]() -> Library {
    if (answerJSON != nullptr) *answerJSON = json::EncodeCompact(lib);
    return std::move(lib);
  };
  if (auto st = ready(); !st) {
    lib.Error = st.error().Message();
    return answer();
  }
  auto [ctx, cancel] = core::WithTimeout(*ctx_, std::chrono::seconds(60));
  struct Release {
    core::CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};

  auto fetched = client_->FetchAllTracks(ctx);
  if (fetched) {
    auto list = std::make_shared<const std::vector<api::Track>>(std::move(*fetched));
    core::Time now = core::Time::Now();
    // Encoding and flushing the snapshot is the longest step; the cache and the answer do
    // not depend on it, so they are prepared meanwhile. The answer still waits for it.
    auto saved = std::async(std::launch::async, [this, list, now] { return writeSnapshot(*list, now); });
    cache::IDSet keep;
    for (const auto& t : *list) keep.insert(t.ID);
    auto pruned = cache_->Prune(keep);
    setTracks(list);
    queue_->Kick();
    lib.Tracks = view(*list);
    lib.Online = true;
    lib.FetchedAt = now.FormatSeconds();
    if (answerJSON != nullptr) *answerJSON = json::EncodeCompact(lib);
    if (auto st = saved.get(); !st) log::Printf("library: save snapshot: {}", st.error().Message());
    if (pruned > 0) log::Printf("library: removed {} cached file(s) of tracks no longer on the site", pruned);
    return lib;
  }

  log::Printf("library: site unreachable, using offline snapshot: {}", fetched.error().Message());
  librarySnapshot snap;
  auto found = fsutil::ReadJSON(snapshotPath(), snap);
  if (!found) log::Printf("library: read snapshot: {}", found.error().Message());
  if (found && *found && snap.SiteURL == client_->BaseURL()) {
    auto list = std::make_shared<const std::vector<api::Track>>(snap.Tracks.value_or(std::vector<api::Track>{}));
    setTracks(list);
    lib.Tracks = view(*list);
    lib.FetchedAt = snap.FetchedAt.FormatSeconds();
  }
  lib.Online = false;
  lib.Error = fetched.error().Message();
  return answer();
}

}  // namespace onyx::app
