// Waiting in tests for something the code under test cannot announce: a log line, a file,
// a count. The condition is polled until it holds; the limit only bounds a failure, so it
// is generous and a slow machine never changes the outcome.
#pragma once

#include <chrono>
#include <thread>

namespace onyx::support {

template <class Cond>
bool Eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace onyx::support
