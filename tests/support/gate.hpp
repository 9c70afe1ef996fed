// A one-way gate for tests: what waits at it is held until the test opens it, or until the
// waiter's own context ends (a held reply of a site that stops, a cancelled report).
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/context.hpp"

namespace onyx::support {

class Gate {
 public:
  // Lets every waiter through, now and later.
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until opened or ctx ends; true when opened.
  bool Wait(const core::Context& ctx = core::Context::Background()) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_ || ctx.Done(); });
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace onyx::support
