// The sender half of the queue: the wake-up signal, the loop and the pass.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <unordered_set>

#include "api/track.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "plays/queue.hpp"

namespace onyx::plays {

namespace {

// True when the site answered this one report with a refusal that says nothing about the
// other plays: a 4xx status other than 408 (timeout) and 429 (slow down), typically a
// track that has left the site. Such a play must not hold back the ones behind it. A
// transport failure, a 5xx, an undecodable answer or a cancellation means the site is not
// taking reports now, so the pass ends after that one request.
bool refusedPlay(const core::Error& err) {
  constexpr std::string_view prefix = "report play: unexpected status ";
  std::string_view m = err.Message();
  if (!m.starts_with(prefix)) return false;
  m.remove_prefix(prefix.size());
  if (m.size() < 3) return false;
  int code = 0;
  auto [end, ec] = std::from_chars(m.data(), m.data() + 3, code);
  if (ec != std::errc() || end != m.data() + 3) return false;
  if (m.size() > 3 && m[3] != ' ') return false;
  return code >= 400 && code <= 499 && code != 408 && code != 429;
}

// The deadline itself, not only the timer that fires it: the pass must not start a
// report once its time is up.
bool pastDeadline(const core::Context& ctx) {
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
  Clock::time_point nextTick = Clock::now() + opts_.tickPeriod;
  for (;;) {
    {
      std::unique_lock lk(kickMu_);
      while (!ctx.Done() && !kick_ && Clock::now() < nextTick) kickCv_.wait_until(lk, nextTick);
      if (ctx.Done()) return;
      if (kick_) {
        kick_ = false;
      } else {
        auto now = Clock::now();
        while (nextTick <= now) nextTick += opts_.tickPeriod;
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
    Queue* q;
    ~Release() { q->releasePass(); }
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
    if (ctx.Done() || pastDeadline(ctx)) return;
    if (passOver.contains(e.TrackID)) continue;
    if (!api::ValidID(e.TrackID)) {
      // Can never be reported (an old or hand-edited file). Kept, so nothing is lost, but
      // passed over so that it does not stop every pass for good.
      bool first = false;
      {
        std::lock_guard lk(mu_);
        if (std::find(warnedInvalid_.begin(), warnedInvalid_.end(), e.Seq) ==
            warnedInvalid_.end()) {
          warnedInvalid_.push_back(e.Seq);
          first = true;
        }
      }
      if (first)
        log::Printf("plays: play {} has invalid track id {}; kept but not sent", e.Seq,
                    core::Quote(e.TrackID));
      continue;
    }

    core::Result<bool> counted;
    {
      auto [rctx, cancel] = core::WithTimeout(ctx, opts_.reportTimeout);
      counted = reporter_->ReportPlay(rctx, e.TrackID);
      cancel();
    }
    if (!counted) {
      if (refusedPlay(counted.error()) && !ctx.Done()) {
        passOver.insert(e.TrackID);
        refusal = counted.error().Message();
        continue;
      }
      setError(counted.error().Message());
      return;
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
