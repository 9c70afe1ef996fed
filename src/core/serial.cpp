/*
 * Runs SerialWorker on one mutex and one condition variable, shared by producers, Drain and the
 * worker thread. Every change (a job added, taken or finished, or stop) calls notify_all, so each
 * kind of waiter rechecks its own condition.
 */
#include "core/serial.hpp"

namespace onyx::core {

SerialWorker::SerialWorker() : thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialWorker::Post(std::function<void()> job, size_t maxWaiting) {
  std::unique_lock lk(mu_);
  // A maxWaiting of 0 skips the wait. stop_ in the condition releases a held-back producer once
  // the destructor runs.
  if (maxWaiting > 0) cv_.wait(lk, [&] { return stop_ || jobs_.size() < maxWaiting; });
  jobs_.push_back(std::move(job));
  cv_.notify_all();
}

bool SerialWorker::TryPost(std::function<void()>& job, size_t maxWaiting) {
  std::lock_guard lk(mu_);
  if (!stop_ && jobs_.size() >= maxWaiting) return false;
  jobs_.push_back(std::move(job));
  cv_.notify_all();
  return true;
}

void SerialWorker::Drain() {
  std::unique_lock lk(mu_);
  // busy_ covers the time after a job has left the queue until it returns. Without it, Drain could
  // return while the last job is still running.
  cv_.wait(lk, [this] { return stop_ || (jobs_.empty() && !busy_); });
}

void SerialWorker::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    cv_.notify_all();  // room for a held-back producer
    lk.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the worker is seen idle
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace onyx::core
