// Writes that fail for real: a full file system (a small tmpfs, where mounting is allowed;
// on Windows a small disk prepared outside the process, see cmake/small-disk.sh) and, on
// POSIX systems, a file-size limit (RLIMIT_FSIZE, always available). A play whose write
// failed is answered with the error, stays queued in memory, reaches the file with the next
// write that succeeds, and is sent like any other.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "core/log.hpp"
#include "plays/queue.hpp"
#include "tests/support/env.hpp"
#include "tests/support/plays_fixture.hpp"

namespace onyx::plays {
namespace {

using namespace testing;

// Switches the failure on and off.
struct DiskTrouble {
  std::function<void()> Fail;
  std::function<void()> Heal;
  std::string Message;  // what the write error says
};

void CheckQueueSurvivesFailedWrites(const fs::path& dir, DiskTrouble& trouble) {
  auto path = dir / "plays-queue.json";
  auto reporter = std::make_shared<FakeReporter>();
  Recorder rec;
  auto q = Queue::Open(path, reporter, rec.Callback());
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Add("a1"));

  trouble.Fail();
  auto st = (*q)->Add("b2");
  trouble.Heal();
  ASSERT_FALSE(st) << "the write error must reach the caller";
  EXPECT_NE(st.error().Message().find(trouble.Message), std::string::npos) << st.error().Message();
  EXPECT_EQ((*q)->Status().Pending, 2) << "the play stays queued in memory";
  EXPECT_EQ(rec.Seen().back().Pending, 2);
  EXPECT_EQ(TrackIDs(MustReadFile(path)), std::vector<std::string>{"a1"})
      << "the old file is intact";
  EXPECT_EQ(FileNames(dir).size(), 1u) << "no temporary file is left";

  ASSERT_TRUE((*q)->Add("c3"));
  EXPECT_EQ(TrackIDs(MustReadFile(path)), (std::vector<std::string>{"a1", "b2", "c3"}))
      << "the unwritten play reaches the file with the next write";

  // A play only in memory is sent like any other; the failed rewrites after the
  // reports are logged and leave memory ahead of the file.
  trouble.Fail();
  EXPECT_FALSE((*q)->Add("d4"));
  log::Capture cap;
  (*q)->Flush(core::Context::Background());
  trouble.Heal();
  EXPECT_EQ(reporter->Calls(), (std::vector<std::string>{"a1", "b2", "c3", "d4"}));
  EXPECT_EQ((*q)->Status().Pending, 0);
  EXPECT_EQ((*q)->Status().LastError, "");
  EXPECT_EQ(cap.Count("plays: persist after send: "), 4u);
  EXPECT_EQ(TrackIDs(MustReadFile(path)), (std::vector<std::string>{"a1", "b2", "c3"}));

  ASSERT_TRUE((*q)->Add("e5"));
  EXPECT_EQ(TrackIDs(MustReadFile(path)), std::vector<std::string>{"e5"});
}

#ifdef _WIN32
// The small disk prepared around the suite (a 256 KiB file system).
TEST(QueueDisk, FullFileSystem) {
  auto disk = support::SmallDisk();
  if (!disk) GTEST_SKIP() << support::kNoSmallDisk;
  auto queueDir = *disk / "config";
  fs::create_directory(queueDir);
  auto filler = *disk / "filler";
  DiskTrouble t{
      [&] {
        // Fill every free block; the disk is small, so a few hundred blocks do.
        std::ofstream out(filler, std::ios::binary);
        std::string block(4096, 'x');
        for (int i = 0; i < 1000 && out.write(block.data(), block.size()); ++i) out.flush();
      },
      [&] { fs::remove(filler); },
      fsutil::ErrNoSpace().Message(),
  };
  CheckQueueSurvivesFailedWrites(queueDir, t);
}
#else
TEST(QueueDisk, FileSizeLimit) {
  TempDir dir;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old), 0);
  DiskTrouble t{
      [&] {
        rlimit tiny = saved;
        tiny.rlim_cur = 16;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
      },
      [&] { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0); },
      std::strerror(EFBIG),
  };
  CheckQueueSurvivesFailedWrites(dir.Path(), t);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
}

// A tmpfs of 256 KiB, unmounted on the way out.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const fs::path& at) : at_(at) {
    mounted_ =
        ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") == 0;
    err_ = mounted_ ? 0 : errno;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool Mounted() const { return mounted_; }
  int Err() const { return err_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  int err_ = 0;
};

TEST(QueueDisk, FullFileSystem) {
  TempDir outer;
  auto mnt = outer / "small";
  fs::create_directory(mnt);
  SmallTmpfs tmpfs(mnt);
  if (!tmpfs.Mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(tmpfs.Err())
                 << "); the file-size-limit test covers failed writes";
  }
  auto queueDir = mnt / "config";
  fs::create_directory(queueDir);
  auto filler = mnt / "filler";
  DiskTrouble t{
      [&] {
        // Fill every free block.
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        for (int i = 0; i < 1000; ++i) {
          if (::write(fd, block.data(), block.size()) < 0) break;
        }
        ::close(fd);
      },
      [&] { fs::remove(filler); },
      std::strerror(ENOSPC),
  };
  CheckQueueSurvivesFailedWrites(queueDir, t);
}

#endif

}  // namespace
}  // namespace onyx::plays
