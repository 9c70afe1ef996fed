// The data-folder lock between processes: one holder at a time, free again when the
// holder ends, also when it is killed.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "fsutil/file_lock.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/file_system.hpp"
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

// The holder is this program started again with the lock file in its environment, taken
// up before main (Windows has no fork, and one way serves both).
constexpr const char* kHolderVar = "ONYX_LOCK_TEST_HOLDER";
const bool kIsHolder = [] {
  const char* file = std::getenv(kHolderVar);
  if (!file || !*file) return false;
  HoldAndWait(file);
}();

std::unique_ptr<support::ChildProcess> StartHolder(const fs::path& file) {
  auto p = support::ChildProcess::Start(support::ChildProcess::Self(), {},
                                        {.env = {{kHolderVar, file.string()}}});
  if (!p) throw std::runtime_error(p.error().Message());
  return std::move(*p);
}

// A child holding the lock on file, once ok says it does.
struct Holder {
  explicit Holder(const fs::path& file) : Process(StartHolder(file)), Ok(ChildHolds(file)) {}
  std::unique_ptr<support::ChildProcess> Process;
  bool Ok;
};

#ifdef _WIN32
const int kEndings[] = {0};
#else
const int kEndings[] = {SIGKILL, SIGTERM};
#endif

}  // namespace

TEST(FileLock, OneHolderAtATimeAcrossProcessesAndFreeOnceTheHolderIsKilled) {
  TempDir tmp;
  fs::path file = tmp.Path() / "instance.lock";
  for (int ending : kEndings) {
    SCOPED_TRACE(ending);
    Holder child(file);
    ASSERT_TRUE(child.Ok);
    auto second = fsutil::FileLock::TryLock(file);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(fsutil::ErrLocked()));
#ifdef _WIN32
    ASSERT_TRUE(child.Process->Kill());
#else
    ASSERT_TRUE(child.Process->Kill(ending));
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
  auto other = StartHolder(tmp.Path() / "other.lock");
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
