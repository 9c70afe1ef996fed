// What a ChildProcess holds; child_process.cpp reads the pipes, and each platform's file
// (child_process_posix.cpp, child_process_win.cpp) starts, waits and fills them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/child_process.hpp"

namespace onyx::support {

using ChildClock = std::chrono::steady_clock;

// Our end of a pipe from the child, read as it fills.
struct ChildPipe {
  std::intptr_t handle = -1;  // a file descriptor, or a HANDLE on Windows
  std::string buf;
  bool ended = false;

  ChildPipe() = default;
  ChildPipe(const ChildPipe&) = delete;
  ChildPipe& operator=(const ChildPipe&) = delete;
  ~ChildPipe();
  // Reads what arrives before until; false once nothing more can come by then.
  bool Fill(ChildClock::time_point until);
  // All until the end of output (or until).
  std::string Rest(ChildClock::time_point until);
  // The next line without its line end; empty when none came before until.
  std::string NextLine(ChildClock::time_point until);
};

struct ChildProcess::Impl {
  std::intptr_t process = -1;  // the pid, or the process HANDLE on Windows
  bool reaped = false;
  int status = 0;  // the wait status, or the exit code on Windows
  ChildPipe out, err;
  // Waits until the child has ended or until passes; true once it has ended.
  bool Reap(ChildClock::time_point until);
};

}  // namespace onyx::support
