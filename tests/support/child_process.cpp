/*
 * Pipe reading shared by both platforms: each ChildProcess method turns its timeout into a
 * deadline for its ChildPipe, whose platform Fill appends what arrives to buf, and lines or the
 * rest are taken from there.
 */
#include "tests/support/child_process.hpp"

#include <utility>

#include "tests/support/child_process_impl.hpp"

namespace onyx::support {

std::string ChildPipe::Rest(ChildClock::time_point until) {
  while (Fill(until)) {
  }
  return std::exchange(buf, {});
}

std::string ChildPipe::NextLine(ChildClock::time_point until) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // Drops a carriage return, so CRLF output gives the same line as LF output.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (!Fill(until)) return {};
  }
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::string ChildProcess::Line(std::chrono::milliseconds timeout) {
  return impl_->out.NextLine(ChildClock::now() + timeout);
}

std::string ChildProcess::ErrorLine(std::chrono::milliseconds timeout) {
  return impl_->err.NextLine(ChildClock::now() + timeout);
}

std::string ChildProcess::Rest(std::chrono::milliseconds timeout) {
  return impl_->out.Rest(ChildClock::now() + timeout);
}

std::string ChildProcess::ErrorRest(std::chrono::milliseconds timeout) {
  return impl_->err.Rest(ChildClock::now() + timeout);
}

std::optional<std::string> ChildProcess::Read(std::chrono::milliseconds timeout) {
  if (impl_->out.buf.empty()) impl_->out.Fill(ChildClock::now() + timeout);
  // nullopt only once the pipe has ended with nothing left in buf; an empty string means nothing
  // came within the timeout yet.
  if (impl_->out.buf.empty() && impl_->out.ended) return std::nullopt;
  return std::exchange(impl_->out.buf, {});
}

}  // namespace onyx::support
