// The catalogue: fetched from the site, kept as the offline snapshot, answered from the
// snapshot when the site cannot be reached.
#include <future>

#include "app/app.hpp"
#include "app/library_encoder.hpp"
#include "core/log.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

void App::setTracks(std::shared_ptr<const std::vector<api::Track>> tracks) {
  std::unique_lock lk(mu_);
  std::swap(tracks_, tracks);
  lk.unlock();
  if (tracks) retired_.Post([old = std::move(tracks)] {});
}

std::vector<LibraryTrack> App::view(const std::vector<api::Track>& tracks) const {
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

Library App::LoadLibrary() { return loadLibrary(nullptr); }

Library App::loadLibrary(const EarlyResult* answerJSON) {
  Library lib;
  auto answer = [&]() -> Library {
    if (answerJSON != nullptr) {
      const std::string text = json::EncodeCompact(lib);
      const std::string_view part = text;
      (*answerJSON)(std::span(&part, 1));
    }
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

  // The snapshot and the answer are encoded page by page while the fetch goes on, and the
  // snapshot streamed to disk; a failed fetch leaves nothing behind.
  auto streaming =
      std::make_shared<LibraryEncoder>(answerJSON != nullptr, snapshotPath(), client_->BaseURL());
  LibraryEncoder& encoder = *streaming;
  auto fetched = client_->FetchAllTracks(
      ctx, [&encoder](std::span<const api::Track> added) { encoder.Add(added); });
  if (fetched) {
    auto list = std::make_shared<const std::vector<api::Track>>(std::move(*fetched));
    core::Time now = core::Time::Now();
    encoder.Finish();
    // Finishing the snapshot (its last part, the header and the flush) is the longest step
    // left; the cache and the answer do not depend on it, so they are done meanwhile, and
    // the answer may already be on its way. The call still ends only after it: the file is
    // in place before the page has the whole answer.
    auto saved = std::async(std::launch::async, [&encoder, now] { return encoder.Save(now); });
    auto pruned = cache_->Prune(encoder.IDs());
    setTracks(list);
    queue_->Kick();
    lib.Online = true;
    lib.FetchedAt = now.FormatSeconds();
    if (answerJSON != nullptr) {
      (*answerJSON)(encoder.AnswerParts(*list, cache_->CachedIDs(api::kAudio), lib.FetchedAt));
    } else {
      lib.Tracks = view(*list);
    }
    if (auto st = saved.get(); !st) log::Printf("library: save snapshot: {}", st.error().Message());
    if (pruned > 0)
      log::Printf("library: removed {} cached file(s) of tracks no longer on the site", pruned);
    retired_.Post([done = std::move(streaming)] {});
    return lib;
  }

  streaming.reset();  // the snapshot's temporary file goes before the old snapshot is read
  log::Printf("library: site unreachable, using offline snapshot: {}", fetched.error().Message());
  librarySnapshot snap;
  auto found = fsutil::ReadJSON(snapshotPath(), snap);
  if (!found) log::Printf("library: read snapshot: {}", found.error().Message());
  if (found && *found && snap.SiteURL == client_->BaseURL()) {
    auto list = std::make_shared<const std::vector<api::Track>>(
        snap.Tracks.value_or(std::vector<api::Track>{}));
    setTracks(list);
    lib.Tracks = view(*list);
    lib.FetchedAt = snap.FetchedAt.FormatSeconds();
  }
  lib.Online = false;
  lib.Error = fetched.error().Message();
  return answer();
}

}  // namespace onyx::app
