/*
 * POSIX side of ChildProcess: Start makes close-on-exec pipes, maps their write ends onto the
 * child's standard output and error through posix_spawnp, and keeps the read ends in the
 * ChildPipes. Fill polls one pipe against a deadline, and Reap polls waitpid. Kill, Exit and
 * Signal all go through Reap, which stores the wait status once, so each later call reads that
 * same status.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/child_process_impl.hpp"

extern char** environ;

namespace onyx::support {

ChildPipe::~ChildPipe() {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

bool ChildPipe::Fill(ChildClock::time_point until) {
  if (ended) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - ChildClock::now());
    pollfd p{static_cast<int>(handle), POLLIN, 0};
    // A deadline already past polls with 0, so one check without waiting is still made.
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(static_cast<int>(handle), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // read returning 0 means every writer has closed, as when the child has exited; the pipe is
    // then marked ended for good.
    if (n <= 0) {
      ended = true;
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

bool ChildProcess::Impl::Reap(ChildClock::time_point until) {
  while (!reaped) {
    // WNOHANG keeps the wait from blocking; the loop sleeps 5 ms between checks until the deadline
    // passes.
    pid_t r = ::waitpid(static_cast<pid_t>(process), &status, WNOHANG);
    if (r == process) {
      reaped = true;
    } else if ((r < 0 && errno != EINTR) || ChildClock::now() >= until) {
      return false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

core::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::filesystem::path& program, const std::vector<std::string>& args, Options options) {
  auto impl = std::make_unique<Impl>();
  int o[2], e[2] = {-1, -1};
  // O_CLOEXEC keeps these pipes out of any other program started meanwhile; the dup2 file actions
  // give the child copies without the flag.
  if (::pipe2(o, O_CLOEXEC) != 0) return core::Fail(core::Errorf("pipe: {}", std::strerror(errno)));
  impl->out.handle = o[0];
  if (!options.errorFile && ::pipe2(e, O_CLOEXEC) != 0) {
    ::close(o[1]);
    return core::Fail(core::Errorf("pipe: {}", std::strerror(errno)));
  }
  impl->err.handle = e[0];
  // With an error file there is no error pipe, so it reads as already ended and ErrorLine returns
  // empty at once.
  impl->err.ended = e[0] < 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o[1], STDOUT_FILENO);
  if (options.errorFile) {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, options.errorFile->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&fa, e[1], STDERR_FILENO);
  }
  std::vector<std::string> all = {program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment: ours, with the options' variables in place of any of the same name.
  std::vector<std::string> envText;
  for (char** v = environ; *v; ++v) {
    std::string_view entry(*v);
    bool replaced = false;
    // Matching on the name followed by "=" drops every inherited entry for a name the options set,
    // so the child sees only the new value.
    for (const auto& [name, value] : options.env) replaced |= entry.starts_with(name + "=");
    if (!replaced) envText.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : envText) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, all[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(o[1]);
  if (e[1] >= 0) ::close(e[1]);
  if (rc != 0) return core::Fail(core::Errorf("start {}: {}", all[0], std::strerror(rc)));
  impl->process = pid;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::filesystem::path ChildProcess::Self() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

ChildProcess::~ChildProcess() {
  if (!impl_->reaped) Kill();
}

bool ChildProcess::Kill() { return Kill(SIGKILL); }

bool ChildProcess::Kill(int sig) {
  if (impl_->reaped) return false;
  ::kill(static_cast<pid_t>(impl_->process), sig);
  impl_->Reap(ChildClock::time_point::max());
  // Reap waits with no deadline here; the answer is true only when the child ended by that very
  // signal.
  return WIFSIGNALED(impl_->status) && WTERMSIG(impl_->status) == sig;
}

int ChildProcess::Exit(std::chrono::milliseconds timeout) {
  if (!impl_->Reap(ChildClock::now() + timeout)) return -1;
  return WIFEXITED(impl_->status) ? WEXITSTATUS(impl_->status) : -1;
}

int ChildProcess::Signal(int sig, std::chrono::milliseconds timeout) {
  if (!impl_->reaped) ::kill(static_cast<pid_t>(impl_->process), sig);
  return Exit(timeout);
}

int ChildProcess::Pid() const { return static_cast<int>(impl_->process); }

}  // namespace onyx::support
