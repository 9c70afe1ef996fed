// The data-folder lock between processes: one holder at a time, free again when the
// holder ends, also when it is killed.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fsutil/file_lock.hpp"
#include "fsutil/test_dirs.hpp"
#include "tests/support/wait.hpp"

using namespace onyx;
using namespace onyx::fsutil::testing;
namespace fs = std::filesystem;

namespace {

// The child's part: take the lock on the file, write "y" or "n" to <file>.said, wait.
[[noreturn]] void HoldAndWait(const fs::path& file) {
  auto lock = fsutil::FileLock::TryLock(file);
  WriteFile(fs::path(file.string() + ".said"), lock ? "y" : "n");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Waits for what the child said about the lock.
bool ChildHolds(const fs::path& file) {
  fs::path said(file.string() + ".said");
  std::string s;
  if (!support::Eventually([&] { return !(s = ReadFile(said)).empty(); })) return false;
  fs::remove(said);
  return s == "y";
}

#ifdef _WIN32
// Windows has no fork: the holder is this program started again with the lock file in its
// environment, taken up before main.
constexpr const char* kHolderVar = "ONYX_LOCK_TEST_HOLDER";
const bool kIsHolder = [] {
  const char* file = std::getenv(kHolderVar);
  if (!file || !*file) return false;
  HoldAndWait(file);
}();

struct Holder {
  HANDLE process = nullptr;
  // This program again, as the holder of holderFile, with our inheritable handles.
  static HANDLE Start(const std::string& holderFile) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    _putenv_s(kHolderVar, holderFile.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
    BOOL ok = CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    _putenv_s(kHolderVar, "");
    if (!ok) throw std::runtime_error("CreateProcess failed");
    CloseHandle(pi.hThread);
    return pi.hProcess;
  }
  explicit Holder(const fs::path& file) : process(Start(file.string())) { ok = ChildHolds(file); }
  // Ends the child as a crash would; answers whether that is what ended it.
  bool Kill() {
    constexpr UINT kKilled = 137;
    TerminateProcess(process, kKilled);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    process = nullptr;
    return code == kKilled;
  }
  ~Holder() {
    if (process) Kill();
  }
  bool ok = false;
};

// A program started with every inheritable handle of ours; it locks only a file of its own.
struct Bystander {
  HANDLE process;
  explicit Bystander(const fs::path& dir) : process(Holder::Start((dir / "other.lock").string())) {}
  ~Bystander() {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }
};

const int kEndings[] = {0};
#else
extern "C" char** environ;

struct Holder {
  pid_t pid = -1;
  explicit Holder(const fs::path& file) {
    pid = ::fork();
    if (pid == 0) HoldAndWait(file);
    ok = ChildHolds(file);
  }
  // Ends the child with signal; answers whether the signal is what ended it.
  bool Kill(int signal = SIGKILL) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
  }
  ~Holder() {
    if (pid > 0) Kill();
  }
  bool ok = false;
};

struct Bystander {
  pid_t pid = -1;
  explicit Bystander(const fs::path&) {
    char sleep[] = "sleep", thirty[] = "30";
    char* argv[] = {sleep, thirty, nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("spawn sleep");
  }
  ~Bystander() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

const int kEndings[] = {SIGKILL, SIGTERM};
#endif

}  // namespace

TEST(FileLock, OneHolderAtATimeAcrossProcessesAndFreeOnceTheHolderIsKilled) {
  TempDir tmp;
  fs::path file = tmp.Path() / "instance.lock";
  for (int ending : kEndings) {
    SCOPED_TRACE(ending);
    Holder child(file);
    ASSERT_TRUE(child.ok);
    auto second = fsutil::FileLock::TryLock(file);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(fsutil::ErrLocked()));
#ifdef _WIN32
    ASSERT_TRUE(child.Kill());
#else
    ASSERT_TRUE(child.Kill(ending));
#endif
    auto after = fsutil::FileLock::TryLock(file);
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_TRUE(after->Held());
  }
}

TEST(FileLock, HeldWithinTheProcessUntilReleased) {
  TempDir tmp;
  fs::path file = tmp.Path() / "instance.lock";
  auto first = fsutil::FileLock::TryLock(file);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fsutil::FileLock::TryLock(file).error().Is(fsutil::ErrLocked()));
  // A program started meanwhile (the browser, say) does not keep it after we let go.
  Bystander other(tmp.Path());
  fsutil::FileLock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(moved.Held());
  moved = fsutil::FileLock();
  EXPECT_TRUE(fsutil::FileLock::TryLock(file));
}

TEST(FileLock, FolderThatCannotHoldTheFileIsAnError) {
  TempDir tmp;
  auto r = fsutil::FileLock::TryLock(tmp.Path() / "missing" / "instance.lock");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(fsutil::ErrLocked()));
  EXPECT_NE(r.error().Message().find("open "), std::string::npos) << r.error().Message();
}
