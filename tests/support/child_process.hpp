// A program a test starts: its standard output (and standard error, unless it goes to a
// file) on pipes to the test, read a line at a time, ended at once when the test is done
// with it. One file per platform (child_process_posix.cpp, child_process_win.cpp).
//
//   auto child = support::ChildProcess::Start(ONYX_PLAYER_BIN, {"--browser", "--no-open"});
//   ASSERT_TRUE(child) << child.error().Message();
//   std::string url = (*child)->Line();
//   EXPECT_EQ((*child)->Signal(SIGTERM), 0);   // POSIX; Kill() on every platform
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace onyx::support {

class ChildProcess {
 public:
  struct Options {
    // Variables set for the child on top of the test's own environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Where standard error goes instead of a pipe: a file (replaced), for a child that may
    // write more than a pipe holds while nobody reads it.
    std::optional<std::filesystem::path> errorFile;
  };

  // Starts program with args (the program's own name is added in front); a program that
  // names no folder is looked up in PATH.
  static core::Result<std::unique_ptr<ChildProcess>> Start(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           Options options = {});
  // This test program, to be started again as a child of itself.
  static std::filesystem::path Self();

  ~ChildProcess();  // kills a child that still runs, and waits for it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its line feed; empty when none came within
  // timeout or the output ended.
  std::string Line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string ErrorLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What standard output (or error) holds until it ends, at most timeout.
  std::string Rest(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string ErrorRest(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What standard output held so far and what arrives within timeout, without waiting for
  // its end; nothing at all once it has ended and all was read.
  std::optional<std::string> Read(std::chrono::milliseconds timeout);

  // Ends the child at once (SIGKILL; TerminateProcess on Windows, where nothing else comes
  // as close); answers whether that is what ended it rather than an end of its own.
  bool Kill();
  // Waits at most timeout for the child to end: its exit code, or -1 when it still runs
  // then or a signal ended it.
  int Exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
#ifndef _WIN32
  // Ends the child with sig and waits for it; answers whether sig is what ended it.
  bool Kill(int sig);
  // Sends sig, then Exit(timeout).
  int Signal(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  int Pid() const;
#endif

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace onyx::support
