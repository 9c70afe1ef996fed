#include "app/cache_all_job.hpp"

#include <condition_variable>
#include <optional>
#include <system_error>

#include "app/records.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

namespace {

// Tracks downloaded at once.
constexpr int kWorkers = 2;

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

CacheAllJob::CacheAllJob(std::shared_ptr<cache::Cache> cache, const LibraryLoader& library,
                         EmitFunc emit)
    : cache_(std::move(cache)), library_(library), emit_(std::move(emit)) {}

CacheAllJob::~CacheAllJob() {
  Cancel();
  Wait();
}

core::Status CacheAllJob::Start(const core::Context& ctx) {
  std::lock_guard lk(mu_);
  if (cancel_) return core::Fail(core::Error("download is already running"));
  cache::IDSet cached = cache_->CachedIDs(api::kAudio);
  std::vector<std::string> ids;
  if (auto tracks = library_.Tracks()) {
    for (const auto& t : *tracks) {
      if (!cached.contains(t.ID)) ids.push_back(t.ID);
    }
  }
  auto [jobCtx, cancel] = core::WithCancel(ctx);
  cancel_ = cancel;
  // The previous job released the slot as its very last step, so this join is immediate.
  auto task = core::StartThread("start download", [this, jobCtx, ids = std::move(ids)]() mutable {
    run(jobCtx, std::move(ids));
  });
  if (!task) {
    // No job runs: the slot must not stay taken.
    cancel();
    cancel_ = nullptr;
    return core::Fail(task.error());
  }
  task_ = std::move(*task);
  return {};
}

void CacheAllJob::Cancel() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
}

void CacheAllJob::Wait() {
  std::jthread task;
  {
    std::lock_guard lk(mu_);
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

void CacheAllJob::run(core::Context jobCtx, std::vector<std::string> ids) {
  struct ReleaseSlot {
    CacheAllJob* job;
    ~ReleaseSlot() {
      std::lock_guard lk(job->mu_);
      if (job->cancel_) {
        job->cancel_();
        job->cancel_ = nullptr;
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
    emit_("cache:progress", json::EncodeCompact(copy));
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
      if (r) emit_("cache:track", json::EncodeCompact(*id));
      send();
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      auto w = core::StartThread("start download", worker);
      if (!w) {
        log::Printf("cache all: {}", w.error().Message());
        break;
      }
      workers.push_back(std::move(*w));
    }
    if (workers.empty()) {
      // Nothing can be fetched: every track failed, as the page must learn.
      std::lock_guard lk(progressMu);
      progress.Failed = progress.Total;
    } else {
      for (const auto& id : ids) {
        if (workCtx.Done() || !handover.Put(workCtx, id)) break;
      }
    }
    handover.Close();
  }
  {
    std::lock_guard lk(progressMu);
    progress.Running = false;
  }
  send();
}

}  // namespace onyx::app
