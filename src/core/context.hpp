// Cancellation tokens with optional deadlines, derived from one another.
// Cancelling a context cancels every context derived from it; a derived context's
// deadline is never later than its parent's. Copies share one state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace onyx::core {

namespace detail {
struct ContextState;
}

// "context canceled" / "context deadline exceeded"; compare with Error::Is.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// Unregisters an OnDone callback when destroyed. If the callback is running on another
// thread at that moment, the destructor waits for it, so whatever the callback captured
// may be destroyed right after.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<detail::ContextState> s, std::uint64_t id)
      : s_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<detail::ContextState> s_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // Why the context ended; no value while it is live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has).
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Block until the context ends, or at most d. True when it ended.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  friend struct ContextFactory;
  std::shared_ptr<detail::ContextState> s_;
};

// Calling it cancels the context (and its descendants); later calls do nothing.
using CancelFunc = std::function<void()>;

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

WithCancelResult WithCancel(const Context& parent);
WithCancelResult WithDeadline(const Context& parent, Context::Clock::time_point deadline);
WithCancelResult WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace onyx::core
