// The sender half of the queue: the wake-up signal, the loop and the pass.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <unordered_set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "plays/queue.hpp"

namespace onyx::plays {

namespace {

// The status of the site's answer when a report failed on it ("report play: unexpected
// status 404 Not Found"); 0 when the report failed otherwise.
int AnswerStatus(const core::Error& err) {
  constexpr std::string_view kPrefix = "report play: unexpected status ";
  std::string_view m = err.Message();
  if (!m.starts_with(kPrefix)) return 0;
  m.remove_prefix(kPrefix.size());
  if (m.size() < 3 || (m.size() > 3 && m[3] != ' ')) return 0;
  int code = 0;
  auto [end, ec] = std::from_chars(m.data(), m.data() + 3, code);
  if (ec != std::errc() || end != m.data() + 3) return 0;
  return code;
}

// What a failed report means for the rest of the pass.
enum class Refusal {
  kGone,      // 404: the track has left the site; its plays can never be counted
  kThisPlay,  // another 4xx about this report alone: the plays behind it go on
  kAll,       // anything else: the site takes no reports now, the pass ends
};

Refusal Classify(const core::Error& err) {
  int code = AnswerStatus(err);
  if (code == 404) return Refusal::kGone;
  // 401, 403 and 407 refuse the client, not the play; 408 and 429 ask us to wait.
  if (code >= 400 && code <= 499 && code != 401 && code != 403 && code != 407 && code != 408 &&
      code != 429)
    return Refusal::kThisPlay;
  return Refusal::kAll;
}

// The deadline itself, not only the timer that fires it: the pass must not start a
// report once its time is up.
bool PastDeadline(const core::Context& ctx) {
  auto d = ctx.Deadline();
  return d && std::chrono::steady_clock::now() >= *d;
}

}  // namespace

void Queue::Kick() {
  {
    std::lock_guard lk(kickMu_);
    kick_ = true;
  }
  kickCv_.notify_one();
}

void Queue::Run(const core::Context& ctx) {
  using Clock = std::chrono::steady_clock;
  Kick();
  auto wake = ctx.OnDone([this] {
    std::lock_guard lk(kickMu_);
    kickCv_.notify_all();
  });
  // A ticker that keeps at most one tick waiting: nextTick is the first tick not yet taken;
  // ticks that fall while one is already waiting are dropped.
  Clock::time_point nextTick = Clock::now() + opts_.TickPeriod;
  for (;;) {
    {
      std::unique_lock lk(kickMu_);
      while (!ctx.Done() && !kick_ && Clock::now() < nextTick) kickCv_.wait_until(lk, nextTick);
      if (ctx.Done()) return;
      if (kick_) {
        kick_ = false;
      } else {
        auto now = Clock::now();
        while (nextTick <= now) nextTick += opts_.TickPeriod;
      }
    }
    Flush(ctx);
  }
}

bool Queue::acquirePass(const core::Context& ctx) {
  // Registered before the slot's lock is taken and released after it is dropped: the
  // callback takes that lock itself.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lk(passMu_);
    passCv_.notify_all();
  });
  std::unique_lock lk(passMu_);
  passCv_.wait(lk, [&] { return !passBusy_ || ctx.Done(); });
  if (passBusy_) return false;
  passBusy_ = true;
  return true;
}

void Queue::releasePass() {
  {
    std::lock_guard lk(passMu_);
    passBusy_ = false;
  }
  passCv_.notify_all();
}

void Queue::Flush(const core::Context& ctx) {
  // A second pass waits for the running one within its own deadline; if that runs out
  // first, the plays stay queued for the next start rather than risk a double report.
  if (!acquirePass(ctx)) return;
  struct Release {
    Queue* Q;
    ~Release() { Q->releasePass(); }
  } release{this};
  flushLocked(ctx);
}

void Queue::flushLocked(const core::Context& ctx) {
  std::vector<Entry> copy;
  {
    std::lock_guard lk(mu_);
    copy = entries_;
  }
  if (copy.empty()) return;

  std::unordered_set<std::string> passOver;
  std::string refusal;  // the last play-specific refusal of this pass, kept as the error
  for (const Entry& e : copy) {
    if (ctx.Done() || PastDeadline(ctx)) return;
    if (passOver.contains(e.TrackID)) continue;

    core::Result<bool> counted;
    {
      auto [rctx, cancel] = core::WithTimeout(ctx, opts_.ReportTimeout);
      counted = reporter_->ReportPlay(rctx, e.TrackID);
      cancel();
    }
    if (!counted) {
      Refusal r = ctx.Done() ? Refusal::kAll : Classify(counted.error());
      if (r == Refusal::kAll) {
        setError(counted.error().Message());
        return;
      }
      passOver.insert(e.TrackID);
      if (r == Refusal::kGone) {
        size_t n = dropTrack(e.TrackID);
        log::Printf("plays: track {} is no longer on the site; dropped its {} play(s)",
                    core::Quote(e.TrackID), n);
      } else {
        refusal = counted.error().Message();
      }
      continue;
    }
    if (*counted) {
      remove(e.Seq);
    } else {
      passOver.insert(e.TrackID);
    }
  }
  setError(refusal);
}

}  // namespace onyx::plays
