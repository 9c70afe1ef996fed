// Crash safety for real: a child process adds plays in a loop and is killed (SIGKILL;
// TerminateProcess on Windows) at random moments, many times, on the same queue file. After
// every kill the file must open without being set aside and hold every play whose Add had
// returned, in order, with unique increasing numbers.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "plays/queue.hpp"
#include "plays/test_util.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace onyx::plays {
namespace {

using namespace testing;

// The acknowledgements the child has written so far: 4 bytes each, native order.
class AckReader {
 public:
  void Append(const char* p, size_t n) {
    pending_.append(p, n);
    while (pending_.size() >= 4) {
      std::uint32_t v;
      std::memcpy(&v, pending_.data(), 4);
      acks_.push_back(v);
      pending_.erase(0, 4);
    }
  }
  const std::vector<std::uint32_t>& All() const { return acks_; }

 private:
  std::string pending_;
  std::vector<std::uint32_t> acks_;
};

#ifdef _WIN32
// The child with its standard output on a pipe to us, killed with TerminateProcess, the
// nearest Windows has to SIGKILL: the process ends wherever it is.
class Child {
 public:
  Child(const fs::path& queue, int run) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&out_, &write, &inherit, 1 << 16)) throw std::runtime_error("pipe");
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring exe = fs::path(ONYX_PLAYS_CRASH_CHILD).wstring();
    std::wstring cmd = L"\"" + exe + L"\" \"" + queue.wstring() + L"\" " + std::to_wstring(run);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &si, &pi);
    CloseHandle(write);  // the child's copy is the only writer left: its end is our EOF
    if (!ok) {
      CloseHandle(out_);
      throw std::runtime_error("start " + std::string(ONYX_PLAYS_CRASH_CHILD));
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
  }
  ~Child() {
    if (process_) {
      TerminateProcess(process_, kKilled);
      WaitForSingleObject(process_, INFINITE);
      CloseHandle(process_);
    }
    CloseHandle(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads acknowledgements until at least n arrived; false on end of stream or timeout.
  bool WaitAcks(size_t n) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (acks_.All().size() < n) {
      DWORD ready = 0;
      if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &ready, nullptr)) return false;
      if (ready == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        Sleep(1);
        continue;
      }
      if (!ReadSome()) return false;
    }
    return true;
  }

  // Kills the child, collects every acknowledgement it managed to write, and answers
  // whether the kill is what ended it.
  bool Kill() {
    TerminateProcess(process_, kKilled);
    WaitForSingleObject(process_, INFINITE);
    while (ReadSome()) {
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return code == kKilled;
  }

  const std::vector<std::uint32_t>& Acks() const { return acks_.All(); }

 private:
  static constexpr UINT kKilled = 137;

  bool ReadSome() {
    char buf[4096];
    DWORD n = 0;
    if (!::ReadFile(out_, buf, sizeof buf, &n, nullptr) || n == 0) return false;
    acks_.Append(buf, n);
    return true;
  }

  HANDLE process_ = nullptr;
  HANDLE out_ = nullptr;
  AckReader acks_;
};
#else
class Child {
 public:
  Child(const fs::path& queue, int run) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string exe = ONYX_PLAYS_CRASH_CHILD, path = queue.string(), r = std::to_string(run);
    char* argv[] = {exe.data(), path.data(), r.data(), nullptr};
    int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      ::close(out_);
      throw std::runtime_error("spawn " + exe + ": " + std::strerror(rc));
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads acknowledgements until at least n arrived; false on end of stream or timeout.
  bool WaitAcks(size_t n) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (acks_.All().size() < n) {
      pollfd p{out_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (!ReadSome()) return false;
    }
    return true;
  }

  // Kills the child, collects every acknowledgement it managed to write, and answers
  // whether SIGKILL is what ended it.
  bool Kill() {
    ::kill(pid_, SIGKILL);
    while (ReadSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  const std::vector<std::uint32_t>& Acks() const { return acks_.All(); }

 private:
  bool ReadSome() {
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    acks_.Append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  AckReader acks_;
};
#endif

TEST(QueueCrash, KilledWhileAddingLosesNoPlayWhoseAddReturned) {
#ifdef _WIN32
  constexpr int kRuns = 20;  // a process start costs a good part of a second there
#else
  constexpr int kRuns = 60;
#endif
  TempDir dir;
  auto path = dir / "plays-queue.json";
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::vector<Entry> known;  // the file's plays after the previous kill
  size_t extras = 0;         // plays whose Add was cut short but reached the file anyway
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Child child(path, run);
    // Let it get through a random number of plays, then kill it somewhere in the next
    // write: before, during or after the temporary file, the flush or the rename.
    size_t waitFor = std::uniform_int_distribution<size_t>(0, 12)(rng);
    ASSERT_TRUE(child.WaitAcks(waitFor)) << "the child stopped early";
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng)));
    ASSERT_TRUE(child.Kill()) << "the child ended some other way";
    const auto& acks = child.Acks();
    for (size_t i = 0; i < acks.size(); ++i) ASSERT_EQ(acks[i], i);

    log::Capture cap;
    auto q = Queue::Open(path, std::make_shared<FakeReporter>(), nullptr);
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_TRUE(cap.Lines().empty()) << cap.Lines().front();
    for (const auto& name : ListDir(dir.Path()))
      ASSERT_EQ(name.find(".corrupt-"), std::string::npos) << name;

    auto now = QueueTestPeer::entries(**q);
    if (now.empty() && known.empty() && acks.empty()) continue;  // killed before its first write
    ASSERT_GE(now.size(), known.size());
    ASSERT_TRUE(std::equal(known.begin(), known.end(), now.begin())) << "earlier plays changed";
    size_t added = now.size() - known.size();
    ASSERT_TRUE(added == acks.size() || added == acks.size() + 1)
        << added << " new plays in the file, " << acks.size() << " acknowledged";
    extras += added - acks.size();
    for (size_t i = known.size(); i < now.size(); ++i) {
      EXPECT_EQ(now[i].TrackID, "r" + std::to_string(run) + "i" + std::to_string(i - known.size()));
      if (i > 0) {
        EXPECT_GT(now[i].Seq, now[i - 1].Seq) << "numbers must be unique and in order";
      }
    }
    known = std::move(now);
  }
  std::printf(
      "crash test: %d kills, %zu plays kept, %zu cut-short Adds that had reached the file\n", kRuns,
      known.size(), extras);
}

}  // namespace
}  // namespace onyx::plays
