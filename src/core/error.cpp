/*
 * Builds sentinel and wrapped errors, and walks a chain of causes to match an error against a
 * target.
 */
#include "core/error.hpp"

namespace onyx::core {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // The identity is this allocation's address, so each call makes a new one and copies share it.
  e.id_ = std::make_shared<const char>('s');
  return e;
}

Error Error::Wrap(std::string prefix, const Error& cause) {
  Error e(std::move(prefix) + ": " + cause.msg_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(const Error& target) const {
  // Checks this error first, then each wrapped cause, until the chain ends.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (target.id_) {
      if (e->id_ == target.id_) return true;
    } else if (e->msg_ == target.msg_) {
      return true;
    }
  }
  return false;
}

}  // namespace onyx::core
