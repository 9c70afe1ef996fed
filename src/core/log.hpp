// The one process-wide line logger. Until EnableFile succeeds, lines carry the date and
// the time to the second and go to standard error; afterwards they carry microseconds and
// go to standard error and the file. Each line is written whole, with one write per sink.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace onyx::log {

void Line(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Appends every further line to the file at path (created 0644 when missing) and switches
// to the microsecond format. On failure nothing changes and the error is returned.
core::Status EnableFile(const std::filesystem::path& path);

// Goes back to standard error only, with the plain format (tests).
void ResetForTest();

// Collects every message logged while it lives (message text only, no time stamp).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view needle) const;
  size_t Count(std::string_view needle) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace onyx::log
