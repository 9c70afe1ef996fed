// Whether start-up has finished: starting, then ready or failed for the rest of the
// process. Every bound operation checks it first.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace onyx::app {

inline constexpr std::string_view kStillStarting = "app is still starting";

class Readiness {
 public:
  enum class State { kStarting, kReady, kFailed };

  // None when ready; the start-up error when failed; "app is still starting" before.
  core::Status Check() const;
  State Get() const;

  // Publish in one step. Whatever the start-up task wrote before publishing is visible to
  // every thread that afterwards sees the new state. Only the first publication counts: a
  // failed start is never retried.
  void PublishReady();
  void PublishFailed(core::Error err);

 private:
  mutable std::mutex mu_;
  State state_ = State::kStarting;
  std::optional<core::Error> err_;
};

}  // namespace onyx::app
