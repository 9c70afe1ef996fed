// The demo site as a child process for benchmarks: its first output line is its base URL,
// and it is stopped with SIGTERM when this object dies.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace onyx::bench {

class DemoSiteProcess {
 public:
  DemoSiteProcess() = default;
  DemoSiteProcess(const DemoSiteProcess&) = delete;
  DemoSiteProcess& operator=(const DemoSiteProcess&) = delete;

  // Starts bin with "--port 0" and args; true once it has printed its loopback URL.
  bool Start(const std::filesystem::path& bin, const std::vector<std::string>& args) {
    if (!std::filesystem::exists(bin)) return false;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string b = bin.string();
    std::vector<const char*> argv = {b.c_str(), "--port", "0"};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int rc =
        ::posix_spawn(&pid_, b.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') url_ += c;
    ::close(fds[0]);
    return url_.starts_with("http://127.0.0.1:");
  }

  ~DemoSiteProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& URL() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace onyx::bench
