// One thread of its own that runs the jobs handed to it, one after another, in the order
// they were handed over: for work that must keep its order but need not hold up the
// thread that produces it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace onyx::core {

class SerialWorker {
 public:
  SerialWorker();
  // Jobs not yet started are dropped; a running one is waited for.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues job. With maxWaiting above 0, first waits while that many jobs are waiting, so
  // a producer faster than the jobs is held back instead of piling work up.
  void Post(std::function<void()> job, size_t maxWaiting = 0);
  // Queues job only when fewer than maxWaiting jobs are waiting, without waiting itself;
  // false (and job untouched) otherwise.
  bool TryPost(std::function<void()>& job, size_t maxWaiting);
  // Waits until every job posted so far has run.
  void Drain();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::jthread thread_;  // last: it starts once everything above is in place
};

}  // namespace onyx::core
