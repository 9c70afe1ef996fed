#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/child_process.hpp"

extern char** environ;

namespace onyx::support {

namespace {

using Clock = std::chrono::steady_clock;

// One end of a pipe from the child, read as it fills.
struct Pipe {
  int fd = -1;
  std::string buf;
  bool ended = false;

  ~Pipe() {
    if (fd >= 0) ::close(fd);
  }
  // Reads what arrives before until; false once nothing more can come in time.
  bool Fill(Clock::time_point until) {
    if (ended) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        return false;
      }
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }
  std::string Rest(Clock::time_point until) {
    while (Fill(until)) {
    }
    return std::exchange(buf, {});
  }
};

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  Pipe out, err;

  // Waits until the child ends or until passes; true when it has ended.
  bool Reap(Clock::time_point until) {
    while (!reaped) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
      } else if (r < 0 && errno != EINTR) {
        return false;
      } else if (Clock::now() >= until) {
        return false;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return true;
  }
};

core::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::filesystem::path& program, const std::vector<std::string>& args, Options options) {
  auto impl = std::make_unique<Impl>();
  int o[2], e[2] = {-1, -1};
  if (::pipe2(o, O_CLOEXEC) != 0) return core::Fail(core::Errorf("pipe: {}", std::strerror(errno)));
  if (!options.errorFile && ::pipe2(e, O_CLOEXEC) != 0) {
    ::close(o[0]);
    ::close(o[1]);
    return core::Fail(core::Errorf("pipe: {}", std::strerror(errno)));
  }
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
    for (const auto& [name, value] : options.env) replaced |= entry.starts_with(name + "=");
    if (!replaced) envText.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : envText) envp.push_back(v.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawnp(&impl->pid, all[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(o[1]);
  if (e[1] >= 0) ::close(e[1]);
  impl->out.fd = o[0];
  impl->err.fd = e[0];
  impl->err.ended = e[0] < 0;
  if (rc != 0) return core::Fail(core::Errorf("start {}: {}", all[0], std::strerror(rc)));
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::filesystem::path ChildProcess::Self() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (!impl_->reaped) {
    ::kill(impl_->pid, SIGKILL);
    while (::waitpid(impl_->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

namespace {

// The next line of pipe, without its line end; empty when none came before until.
std::string NextLine(Pipe& pipe, Clock::time_point until) {
  for (;;) {
    if (auto nl = pipe.buf.find('\n'); nl != std::string::npos) {
      std::string line = pipe.buf.substr(0, nl);
      pipe.buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (!pipe.Fill(until)) return {};
  }
}

}  // namespace

std::string ChildProcess::Line(std::chrono::milliseconds timeout) {
  return NextLine(impl_->out, Clock::now() + timeout);
}

std::string ChildProcess::ErrorLine(std::chrono::milliseconds timeout) {
  return NextLine(impl_->err, Clock::now() + timeout);
}

std::string ChildProcess::Rest(std::chrono::milliseconds timeout) {
  return impl_->out.Rest(Clock::now() + timeout);
}

std::string ChildProcess::ErrorRest(std::chrono::milliseconds timeout) {
  return impl_->err.Rest(Clock::now() + timeout);
}

std::optional<std::string> ChildProcess::Read(std::chrono::milliseconds timeout) {
  if (impl_->out.buf.empty()) impl_->out.Fill(Clock::now() + timeout);
  if (impl_->out.buf.empty() && impl_->out.ended) return std::nullopt;
  return std::exchange(impl_->out.buf, {});
}

bool ChildProcess::Kill() { return Kill(SIGKILL); }

bool ChildProcess::Kill(int sig) {
  if (impl_->reaped) return false;
  ::kill(impl_->pid, sig);
  impl_->Reap(Clock::time_point::max());
  return WIFSIGNALED(impl_->status) && WTERMSIG(impl_->status) == sig;
}

int ChildProcess::Exit(std::chrono::milliseconds timeout) {
  if (!impl_->Reap(Clock::now() + timeout)) return -1;
  return WIFEXITED(impl_->status) ? WEXITSTATUS(impl_->status) : -1;
}

int ChildProcess::Signal(int sig, std::chrono::milliseconds timeout) {
  if (!impl_->reaped) ::kill(impl_->pid, sig);
  return Exit(timeout);
}

int ChildProcess::Pid() const { return impl_->pid; }

}  // namespace onyx::support
