// The download-all job: saves every track of the catalogue that is not cached yet, with
// two workers, reporting progress after every track.
#include <condition_variable>
#include <deque>
#include <system_error>

#include "app/app.hpp"
#include "core/log.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

namespace {

// A hand-over without buffer: Put returns only once a worker has taken the value (or
// the job ended), so no identifier waits in a queue after a cancellation.
class Handover {
 public:
  // True when a worker took id; false when ctx ended first.
  bool Put(const core::Context& ctx, const std::string& id) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    slot_ = id;
    has_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !has_ || ctx.Done(); });
    if (has_) {  // nobody took it
      has_ = false;
      return false;
    }
    return true;
  }

  // Next id, or nothing once closed or once ctx has ended. A worker freed by the
  // cancellation must not take the id still on offer: Put then finds it untaken.
  std::optional<std::string> Take(const core::Context& ctx) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return has_ || closed_; });
    if (!has_ || ctx.Done()) return std::nullopt;
    has_ = false;
    cv_.notify_all();
    return std::move(slot_);
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string slot_;
  bool has_ = false;
  bool closed_ = false;
};

}  // namespace

core::Status App::StartCacheAll() {
  if (auto st = ready(); !st) return st;
  std::lock_guard lk(mu_);
  if (cacheAllFn_) return core::Fail(core::Error("download is already running"));
  cache::IDSet cached = cache_->CachedIDs(api::kAudio);
  std::vector<std::string> ids;
  if (tracks_) {
    for (const auto& t : *tracks_) {
      if (!cached.contains(t.ID)) ids.push_back(t.ID);
    }
  }
  auto [jobCtx, cancel] = core::WithCancel(*ctx_);
  cacheAllFn_ = cancel;
  // The previous job released the slot as its very last step, so this join is immediate.
  try {
    cacheAllTask_ = std::jthread(
        [this, jobCtx, ids = std::move(ids)]() mutable { runCacheAll(jobCtx, std::move(ids)); });
  } catch (const std::system_error& e) {
    // No job runs: the slot must not stay taken.
    cancel();
    cacheAllFn_ = nullptr;
    return core::Fail(core::Errorf("start download: {}", e.what()));
  }
  return {};
}

void App::CancelCacheAll() {
  std::lock_guard lk(mu_);
  if (cacheAllFn_) cacheAllFn_();
}

void App::runCacheAll(core::Context jobCtx, std::vector<std::string> ids) {
  struct ReleaseSlot {
    App* app;
    ~ReleaseSlot() {
      std::lock_guard lk(app->mu_);
      if (app->cacheAllFn_) {
        app->cacheAllFn_();
        app->cacheAllFn_ = nullptr;
      }
    }
  } release{this};

  std::mutex progressMu;
  CacheProgress progress;
  progress.Total = static_cast<std::int64_t>(ids.size());
  progress.Running = true;
  auto send = [&] {
    CacheProgress copy;
    {
      std::lock_guard lk(progressMu);
      copy = progress;
    }
    emit("cache:progress", json::EncodeCompact(copy));
  };
  send();

  // A full disk ends the job as a cancellation does: every further track would fail the
  // same way, so it is logged once (the track that met it) and nothing more is tried.
  auto [workCtx, stop] = core::WithCancel(jobCtx);
  Handover handover;
  auto worker = [&] {
    while (auto id = handover.Take(workCtx)) {
      auto r = cache_->Fetch(workCtx, api::kAudio, *id);
      {
        std::lock_guard lk(progressMu);
        if (r) {
          ++progress.Done;
        } else {
          ++progress.Failed;
          if (!workCtx.Done()) {
            log::Printf("cache all: {}: {}", *id, r.error().Message());
            if (r.error().Is(fsutil::ErrNoSpace())) stop();
          }
        }
      }
      if (r) emit("cache:track", json::EncodeCompact(*id));
      send();
    }
  };
  {
    std::jthread w1(worker), w2(worker);
    for (const auto& id : ids) {
      if (workCtx.Done() || !handover.Put(workCtx, id)) break;
    }
    handover.Close();
  }
  {
    std::lock_guard lk(progressMu);
    progress.Running = false;
  }
  send();
}

void App::waitCacheAllForTest() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!cacheAllFn_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace onyx::app
