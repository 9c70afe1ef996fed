// Error values. Failures travel as values, never as exceptions across a library boundary.
// An Error has a message and may wrap a cause; sentinel errors keep their identity through
// any number of wraps, so callers compare with Is() rather than by message.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace onyx::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  // A new sentinel: a distinct identity that Is() recognises after wrapping.
  static Error Sentinel(std::string message);

  // "prefix: cause" with the cause kept for Is().
  static Error Wrap(std::string prefix, const Error& cause);

  const std::string& Message() const { return msg_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error, or any cause it wraps, has the identity of target.
  // A target without identity (not a sentinel) matches by message instead.
  bool Is(const Error& target) const;

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const char> id_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errorf("unexpected status {}", line)
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "fetch tracks page {}", n) -> "fetch tracks page 3: <cause>"
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace onyx::core

template <>
struct fmt::formatter<onyx::core::Error> : fmt::formatter<std::string_view> {
  auto format(const onyx::core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
