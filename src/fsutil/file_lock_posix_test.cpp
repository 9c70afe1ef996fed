// The data-folder lock between processes: one holder at a time, free again when the
// holder ends, also by kill -9.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fsutil/file_lock.hpp"
#include "fsutil/test_dirs.hpp"

extern char** environ;

using namespace onyx;
using namespace onyx::fsutil::testing;
namespace fs = std::filesystem;

namespace {

// A child process that takes the lock, says so on a pipe and waits to be killed.
struct Holder {
  pid_t pid = -1;
  explicit Holder(const fs::path& file) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      auto lock = fsutil::FileLock::TryLock(file);
      char c = lock ? 'y' : 'n';
      (void)::write(p[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    char c = 0;
    ok = ::read(p[0], &c, 1) == 1 && c == 'y';
    ::close(p[0]);
  }
  // Ends the child with signal; answers how it ended.
  int Kill(int signal) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Holder() {
    if (pid > 0) Kill(SIGKILL);
  }
  bool ok = false;
};

}  // namespace

TEST(FileLock, OneHolderAtATimeAcrossProcessesAndFreeAfterKill9) {
  TempDir tmp;
  fs::path file = tmp.Path() / "instance.lock";
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    Holder child(file);
    ASSERT_TRUE(child.ok);
    auto second = fsutil::FileLock::TryLock(file);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(fsutil::ErrLocked()));
    int status = child.Kill(signal);
    ASSERT_TRUE(WIFSIGNALED(status));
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
  pid_t sleeper = -1;
  char sleep[] = "sleep", thirty[] = "30";
  char* argv[] = {sleep, thirty, nullptr};
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
  fsutil::FileLock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(moved.Held());
  moved = fsutil::FileLock();
  EXPECT_TRUE(fsutil::FileLock::TryLock(file));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST(FileLock, FolderThatCannotHoldTheFileIsAnError) {
  TempDir tmp;
  auto r = fsutil::FileLock::TryLock(tmp.Path() / "missing" / "instance.lock");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(fsutil::ErrLocked()));
  EXPECT_NE(r.error().Message().find("open "), std::string::npos) << r.error().Message();
}
