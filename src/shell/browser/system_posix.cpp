#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/thread.hpp"
#include "shell/browser/system.hpp"

extern char** environ;

namespace onyx::shell::browser::sys {

namespace {

// Opens a URL in the user's default browser.
constexpr const char* kLauncher = "xdg-open";

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// Blocked in the calling thread and so in every thread it starts later; WaitForStopRequest
// takes them with sigwait.
void HoldStopRequests() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopRequest() {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void StopDone() {}  // a signal does not wait for an answer

void UseParentConsole() {}  // a POSIX program keeps the terminal it was started from

void OpenInBrowser(const std::string& url, std::function<void(const std::string&)> report) {
  // No shell in between: the URL is one argument, whatever it holds.
  const char* argv[] = {kLauncher, url.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, kLauncher, nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    report(fmt::format("open {}: {}: {}", url, kLauncher, std::strerror(rc)));
    return;
  }
  // Not waited for at exit: a launcher may stay until the browser it started has closed.
  auto started = core::StartDetached("open " + url + ": wait for " + kLauncher, [pid, url, report] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      report(fmt::format("open {}: {} exited with status {}", url, kLauncher, WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
      report(fmt::format("open {}: {} ended by signal {}", url, kLauncher, WTERMSIG(status)));
    }
  });
  if (!started) report(started.error().Message());
}

}  // namespace onyx::shell::browser::sys
