#include "core/task_group.hpp"

#include <utility>

#include "core/thread.hpp"

namespace onyx::core {

TaskGroup::~TaskGroup() { JoinAll(); }

Status TaskGroup::Start(std::function<void()> fn) {
  Reap();
  std::lock_guard lk(mu_);
  std::uint64_t id = next_++;
  // The lock is held until the handle is stored, so the task finds it when it ends.
  auto t = StartThread("start task", [this, id, fn = std::move(fn)] {
    fn();
    std::lock_guard done(mu_);
    // A thread cannot join itself: hand the handle to the next Reap.
    if (auto it = running_.find(id); it != running_.end()) {
      ended_.push_back(std::move(it->second));
      running_.erase(it);
    }
    taskEnded_.notify_all();
  });
  if (!t) return Fail(t.error());
  running_.emplace(id, std::move(*t));
  return {};
}

void TaskGroup::Reap() {
  std::vector<std::jthread> ended;
  {
    std::lock_guard lk(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::map<std::uint64_t, std::jthread> running;
    std::vector<std::jthread> ended;
    {
      std::lock_guard lk(mu_);
      if (running_.empty() && ended_.empty()) return;
      running.swap(running_);
      ended.swap(ended_);
    }
    for (auto& [id, t] : running) t.join();
    for (auto& t : ended) t.join();
  }
}

bool TaskGroup::JoinAllFor(std::chrono::steady_clock::duration limit) {
  {
    std::unique_lock lk(mu_);
    if (!taskEnded_.wait_for(lk, limit, [this] { return running_.empty(); })) return false;
  }
  // Every task has left its function: joining them is brief.
  JoinAll();
  return true;
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_.size();
}

}  // namespace onyx::core
