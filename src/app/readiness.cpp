/*
 * Implements Readiness as one state and an optional error behind a mutex. The state leaves
 * kStarting at most once, and every reader takes the same lock, which is what makes writes made
 * before publishing visible to readers.
 */
#include "app/readiness.hpp"

namespace onyx::app {

core::Status Readiness::Check() const {
  std::lock_guard lk(mu_);
  switch (state_) {
    case State::kReady:
      return {};
    case State::kFailed:
      return core::Fail(*err_);
    case State::kStarting:
      break;
  }
  return core::Fail(core::Error(std::string(kStillStarting)));
}

Readiness::State Readiness::Get() const {
  std::lock_guard lk(mu_);
  return state_;
}

void Readiness::PublishReady() {
  std::lock_guard lk(mu_);
  if (state_ == State::kStarting) state_ = State::kReady;
}

void Readiness::PublishFailed(core::Error err) {
  std::lock_guard lk(mu_);
  // A later publication of either kind is ignored, so the first error stays.
  if (state_ != State::kStarting) return;
  err_ = std::move(err);
  state_ = State::kFailed;
}

}  // namespace onyx::app
