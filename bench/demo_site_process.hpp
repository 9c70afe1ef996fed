// The demo site as a child process for benchmarks: its first output line is its base URL,
// and it is stopped with SIGTERM when this object dies.
#pragma once

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace onyx::bench {

// The demo site built beside this program.
inline std::filesystem::path DemoSiteBeside() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "onyx-demo-site";
}

class DemoSiteProcess {
 public:
  DemoSiteProcess() = default;
  DemoSiteProcess(const DemoSiteProcess&) = delete;
  DemoSiteProcess& operator=(const DemoSiteProcess&) = delete;

  // Starts bin with "--port 0" and args; true once it has printed its loopback URL.
  bool Start(const std::filesystem::path& bin, std::vector<std::string> args) {
    if (!std::filesystem::exists(bin)) return false;
    args.insert(args.begin(), {"--port", "0"});
    auto p = support::ChildProcess::Start(bin, args);
    if (!p) return false;
    process_ = std::move(*p);
    url_ = process_->Line();
    return url_.starts_with("http://127.0.0.1:");
  }

  ~DemoSiteProcess() {
    if (process_) process_->Signal(SIGTERM);
  }

  const std::string& URL() const { return url_; }

 private:
  std::unique_ptr<support::ChildProcess> process_;
  std::string url_;
};

// Runs program (looked up in PATH when it names no folder) with args to its end; true on
// exit status 0.
inline bool RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  auto p = support::ChildProcess::Start(program, args);
  return p && (*p)->Exit(std::chrono::hours(1)) == 0;
}

}  // namespace onyx::bench
