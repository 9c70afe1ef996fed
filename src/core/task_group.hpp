// Threads that belong to one owner: each task runs on a thread of its own, the threads
// of tasks that have ended are joined on the way, and the owner waits for all of them
// when it stops. For work whose threads must not outlive what they use.
//
//   core::TaskGroup tasks;
//   if (auto st = tasks.Start([=] { serve(fd); }); !st) { ... no thread could be made }
//   ...
//   tasks.JoinAll();   // also done by the destructor
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace onyx::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  // JoinAll.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread, first joining the threads of tasks that have ended. Fails
  // with "start task: <cause>" when the system gives no thread; fn is not run then.
  // An exception that leaves fn ends the process, as it would on any thread.
  Status Start(std::function<void()> fn);

  // Joins the threads of tasks that have ended (each has left fn already, so this is
  // brief). Start does it too; call it where tasks end but none start for a long time.
  void Reap();

  // Waits until every task has ended, including tasks started meanwhile by other tasks.
  // Not from one of the group's own tasks.
  void JoinAll();

  // JoinAll, but waits at most limit for the tasks to end. False when some still run
  // then (they are left running, and a later JoinAll waits for them).
  bool JoinAllFor(std::chrono::steady_clock::duration limit);

  // Tasks that have not ended yet.
  size_t Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable taskEnded_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::jthread> running_;
  std::vector<std::jthread> ended_;  // left their task, not joined yet
};

}  // namespace onyx::core
