// Bound calls from the page, in either window shell: the message the page posts, and the
// threads the calls run on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"

namespace onyx::shell {

// What the page posts: {"op": "Init", "args": [...]}; a missing args means none. A page
// that matches answers to calls itself adds "id", a number or a text, echoed in the answer.
struct CallMessage {
  std::string op;
  std::string argsJSON;  // always a JSON array
  std::string idJSON;    // the id as JSON, or empty when the message has none
};

core::Result<CallMessage> ParseCallMessage(std::string_view json);

// One thread per call, so a slow operation never holds up another or the window. Each
// thread is joined once it has finished (Reap, on the main thread) or at shutdown (JoinAll).
class CallThreads {
 public:
  CallThreads() = default;
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;
  ~CallThreads() { JoinAll(); }

  // Runs work(id) on a new thread; id is what Reap takes once work is done.
  void Start(std::function<void(std::uint64_t id)> work);

  // Joins the thread of a finished call. Does nothing for an id already joined.
  void Reap(std::uint64_t id);

  // Waits for every thread still known. New calls may not be started meanwhile.
  void JoinAll();

  size_t Running() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::jthread> threads_;
};

}  // namespace onyx::shell
