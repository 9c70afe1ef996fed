/*
 * Implements cancellable contexts as a tree of shared ContextState nodes, each guarded by its own
 * mutex. Cancel marks a node done, wakes waiters, runs its OnDone callbacks one at a time outside
 * the lock, then cancels the children it held by weak reference. Derive links a new node under its
 * parent and inherits the earlier deadline. Only a deadline of the node's own goes to the single
 * DeadlineTimer thread. Registration::Reset meets Cancel through runningID and the condition
 * variable.
 */
#include "core/context.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread.hpp"

namespace onyx::core {

// A single static object per reason: sentinels match by identity under Error::Is, so every context
// must hand out this very instance, not a fresh error with the same text.
const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

namespace detail {

// A child owns its parent strongly while the parent sees its children only weakly, so dropping the
// last copy of a derived Context frees its node and the destructor unlinks it from the parent.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  std::uint64_t idInParent = 0;
  std::optional<Context::Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  // Children and callbacks share this counter starting at 1, so each ID is unique per node and 0
  // can mean none.
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, std::weak_ptr<ContextState>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t runningID = 0;  // callback now running, 0 when none
  std::thread::id runningThread;

  ~ContextState() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->children.erase(idInParent);
    }
  }

  void Cancel(const Error& why) {
    std::map<std::uint64_t, std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard lk(mu);
      // A second cancel, or a deadline after a cancel, returns here, so the first reason is kept
      // and callbacks run once.
      if (done) return;
      done = true;
      err = why;
      // With children taken out under the lock, a late Derive sees done and cancels its child
      // itself, and a child destroyed meanwhile erases from the now empty map.
      kids.swap(children);
    }
    cv.notify_all();
    // Callbacks leave the map only as they start, so a Registration being reset
    // either removes its callback first or sees it running and waits.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        runningID = it->first;
        runningThread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      // Runs without the lock so the callback may call Err, OnDone or Reset on this context
      // without deadlocking on mu.
      fn();
      {
        std::lock_guard lk(mu);
        runningID = 0;
      }
      cv.notify_all();
    }
    for (auto& [id, w] : kids) {
      if (auto k = w.lock()) k->Cancel(why);
    }
  }
};

}  // namespace detail

namespace {

// One thread fires every deadline; it holds only weak references.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never deleted, since the detached thread keeps using mu_ and q_ until the process ends.
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit; never joined
    return *t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<detail::ContextState> s) {
    {
      std::lock_guard lk(mu_);
      q_.emplace(when, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    // Without its thread no deadline would ever pass and waits would hang: better to end
    // at once and say why.
    if (auto st = StartDetached("start deadline timer", [this] { Loop(); }); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      std::abort();
    }
  }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (Context::Clock::now() < it->first) {
        // Add notifies cv_, so an earlier deadline added during this wait wakes the loop and is
        // checked again from the top.
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto w = std::move(it->second);
      q_.erase(it);
      // Unlocked during Cancel so callbacks that derive contexts with deadlines can call Add
      // without deadlocking.
      lk.unlock();
      if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<detail::ContextState>> q_;
};

}  // namespace

struct ContextFactory {
  static WithCancelResult Derive(const Context& parent,
                                 std::optional<Context::Clock::time_point> deadline) {
    auto s = std::make_shared<detail::ContextState>();
    auto p = parent.s_;
    s->parent = p;
    s->deadline = p->deadline;
    // Example: the parent ends at now+50ms and the child asks for now+1h, so the child keeps
    // now+50ms; asking for now+20ms would take the child's own value.
    if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
    std::optional<Error> parentErr;
    {
      std::lock_guard lk(p->mu);
      if (p->done) {
        parentErr = p->err;
      } else {
        s->idInParent = p->nextID++;
        p->children.emplace(s->idInParent, s);
      }
    }
    if (parentErr) {
      s->Cancel(*parentErr);
    } else if (deadline && s->deadline == deadline) {
      if (Context::Clock::now() >= *deadline) {
        s->Cancel(ErrDeadlineExceeded());
      } else {
        DeadlineTimer::Get().Add(*deadline, s);
      }
    }
    std::weak_ptr<detail::ContextState> w = s;
    CancelFunc cancel = [w] {
      if (auto st = w.lock()) st->Cancel(ErrCanceled());
    };
    return {Context(std::move(s)), std::move(cancel)};
  }
};

Context::Context() : s_(std::make_shared<detail::ContextState>()) {}

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

Registration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      auto id = s_->nextID++;
      s_->callbacks.emplace(id, std::move(fn));
      return Registration(s_, id);
    }
  }
  // Runs outside the lock on the caller's thread; the empty Registration returned makes Reset do
  // nothing.
  fn();
  return Registration();
}

bool Context::WaitFor(Clock::duration d) const {
  // now() + d must not overflow; a century is forever here.
  if (d > std::chrono::hours(24 * 365 * 100)) {
    Wait();
    return true;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  if (!s_) return;
  std::unique_lock lk(s_->mu);
  // erase finds nothing once Cancel has taken the callback. If it is running on another thread,
  // wait until Cancel clears runningID and notifies; on the running thread itself that wait would
  // never end, so it is skipped.
  if (s_->callbacks.erase(id_) == 0 && s_->runningID == id_ &&
      s_->runningThread != std::this_thread::get_id()) {
    s_->cv.wait(lk, [&] { return s_->runningID != id_; });
  }
  lk.unlock();
  s_.reset();
  id_ = 0;
}

WithCancelResult WithCancel(const Context& parent) {
  return ContextFactory::Derive(parent, std::nullopt);
}

WithCancelResult WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return ContextFactory::Derive(parent, deadline);
}

WithCancelResult WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return ContextFactory::Derive(parent, Context::Clock::now() + timeout);
}

}  // namespace onyx::core
