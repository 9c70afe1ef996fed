// File-system failures as POSIX systems report them: permission bits, a read-only or full
// file system, a file-size limit, and the errno texts.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>

#include "fsutil/fsutil.hpp"
#include "tests/support/alloc_limit.hpp"
#include "tests/support/fsutil_docs.hpp"

using namespace onyx;
using namespace onyx::fsutil::testing;
namespace fs = std::filesystem;

namespace {

TEST_F(FsutilTest, RequestedPermissionBitsAreSetExactly) {
  ::umask(077);
  for (mode_t mode : {0600u, 0640u, 0644u, 0664u}) {
    fs::path target = dir() / (fmt::format("f{}", mode));
    ASSERT_TRUE(fsutil::WriteFileAtomic(target, "x", mode));
    EXPECT_EQ(ModeOf(target), mode);
  }
}

TEST_F(FsutilTest, ReplacingAFolderGivesTheErrnoText) {
  fs::create_directories(dir() / "taken" / "doc.json" / "inside");
  auto st = fsutil::WriteFileAtomic(dir() / "taken" / "doc.json", "new", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().ends_with(": Is a directory")) << st.error().Message();
}

TEST_F(FsutilTest, ReadOnlyFolderGivesTheFileSystemErrorAndKeepsTheDocument) {
  fs::path target = dir() / "ro" / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 2)));
  std::string before = ReadFile(target);
  fs::permissions(dir() / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  core::Status st;
  {
    NoPermissionOverride asUser;  // root would write regardless of the bits
    st = fsutil::WriteJSONAtomic(target, BigDoc("new", 2));
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("open " + (dir() / "ro").string() + "/.doc.json."))
      << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(": Permission denied")) << st.error().Message();
  EXPECT_EQ(ReadFile(target), before);
  EXPECT_EQ(FileNames(dir() / "ro"), std::set<std::string>{"doc.json"});
}

TEST_F(FsutilTest, ReadOnlyFileSystemGivesTheFileSystemErrorAndKeepsTheDocument) {
  auto fsys = Tmpfs::Mount(dir() / "mnt", 1 << 20);
  if (!fsys) GTEST_SKIP() << "needs root and a private mount namespace for a tmpfs";
  fs::path target = dir() / "mnt" / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 2)));
  std::string before = ReadFile(target);
  ASSERT_TRUE(fsys->RemountReadOnly());
  auto st = fsutil::WriteJSONAtomic(target, BigDoc("new", 2));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().ends_with(": Read-only file system")) << st.error().Message();
  EXPECT_EQ(ReadFile(target), before);
  EXPECT_EQ(FileNames(dir() / "mnt"), std::set<std::string>{"doc.json"});
}

TEST_F(FsutilTest, FullDiskGivesTheFileSystemErrorAndKeepsTheDocument) {
  auto fsys = Tmpfs::Mount(dir() / "mnt", 64 * 1024);
  if (!fsys) GTEST_SKIP() << "needs root and a private mount namespace for a tmpfs";
  fs::path target = dir() / "mnt" / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 100)));  // ~11 KB of 64 KB
  std::string before = ReadFile(target);
  auto st = fsutil::WriteJSONAtomic(target, BigDoc("too big", 1000));  // ~110 KB
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("write " + (dir() / "mnt").string() + "/.doc.json."))
      << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(": No space left on device")) << st.error().Message();
  EXPECT_TRUE(st.error().Is(fsutil::ErrNoSpace()));
  EXPECT_EQ(ReadFile(target), before);
  EXPECT_EQ(FileNames(dir() / "mnt"), std::set<std::string>{"doc.json"});
  // The space came back with the temporary file: a document that fits still goes in.
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("fits", 200)));
  Doc back;
  ASSERT_EQ(fsutil::ReadJSON(target, back), true);
  EXPECT_EQ(back, BigDoc("fits", 200));
}

TEST_F(FsutilTest, FileSizeLimitGivesTheWriteErrorAndKeepsTheDocument) {
  fs::path target = dir() / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 2)));
  std::string before = ReadFile(target);
  // Past the limit write(2) fails with EFBIG once SIGXFSZ no longer ends the process.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = fsutil::WriteJSONAtomic(target, BigDoc("new", 100));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("write ")) << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(": File too large")) << st.error().Message();
  EXPECT_EQ(ReadFile(target), before);
  EXPECT_EQ(FileNames(dir()), std::set<std::string>{"doc.json"});
}

// Memory that runs out while a document is encoded fails the write like any other cause:
// the old document stays and no temporary file is left.
TEST_F(FsutilTest, MemoryRunningOutKeepsTheDocument) {
  fs::path target = dir() / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 2)));
  std::string before = ReadFile(target);
  const Doc doc = BigDoc("new", 1000);
  core::Status st;
  {
    // Below the writer's first piece: nothing of the new text can be made.
    support::LargeAllocationsFail limit(16 * 1024);
    st = fsutil::WriteJSONAtomic(target, doc);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encode doc.json: json: out of memory");
  EXPECT_EQ(ReadFile(target), before);
  EXPECT_EQ(FileNames(dir()), std::set<std::string>{"doc.json"});
}

TEST_F(FsutilTest, AtomicFileInAMissingFolderWithoutMakingIt) {
  auto file = fsutil::AtomicFile::Create(dir() / "absent" / "doc.json", false);
  ASSERT_FALSE(file);
  EXPECT_TRUE(
      file.error().Message().starts_with("open " + (dir() / "absent").string() + "/.doc.json."))
      << file.error().Message();
  EXPECT_TRUE(file.error().Message().ends_with(": No such file or directory"))
      << file.error().Message();
  EXPECT_FALSE(fs::exists(dir() / "absent"));
}

// The write that crosses the limit fails part way, while the document is being made; the
// object then still deletes what it wrote.
TEST_F(FsutilTest, AtomicFileWriteErrorWhileStreaming) {
  fs::path target = dir() / "doc.json";
  WriteFile(target, "old");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  core::Status first, second;
  fs::path tmp;
  {
    auto file = fsutil::AtomicFile::Create(target);
    ASSERT_TRUE(file);
    tmp = file->TempPath();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    first = file->Append(std::string(40 * 1024, 'a'));
    second = file->Append(std::string(40 * 1024, 'b'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
  }
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "write " + tmp.string() + ": File too large");
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(FileNames(dir()), std::set<std::string>{"doc.json"});
}

TEST_F(FsutilTest, ReadFailureOtherThanMissingIsTheReadError) {
  fs::create_directories(dir() / "settings.json");  // a folder where the file should be
  Settings s;
  auto r = fsutil::ReadJSON(dir() / "settings.json", s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "open " + (dir() / "settings.json").string() + ": not a regular file");
  WriteFile(dir() / "file", "x");
  auto through = fsutil::ReadJSON(dir() / "file" / "settings.json", s);  // a file on the path
  ASSERT_FALSE(through.has_value());
  EXPECT_TRUE(through.error().Message().ends_with(": Not a directory"))
      << through.error().Message();
}

TEST_F(FsutilTest, SpecialFilesAreRefusedAtOnce) {
  // A FIFO would block the open until a writer comes, a device would be read without end.
  ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir() / "zero");
  fs::create_symlink("/dev/null", dir() / "null");
  fs::create_symlink(dir() / "fifo", dir() / "link-to-fifo");
  for (const char* name : {"fifo", "zero", "null", "link-to-fifo"}) {
    SCOPED_TRACE(name);
    fs::path p = dir() / name;
    Settings s;
    s.AutoCache = false;
    auto r = fsutil::ReadJSON(p, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "open " + p.string() + ": not a regular file");
    EXPECT_FALSE(s.AutoCache);
    bool missing = true;
    EXPECT_FALSE(fsutil::OpenRegular(p, &missing).has_value());
    EXPECT_FALSE(missing);
  }
  // A regular file comes back blocking, ready to be read.
  WriteFile(dir() / "plain", "{}");
  bool missing = true;
  auto fd = fsutil::OpenRegular(dir() / "plain", &missing);
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  EXPECT_FALSE(missing);
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(*fd);
  EXPECT_FALSE(fsutil::OpenRegular(dir() / "absent", &missing).has_value());
  EXPECT_TRUE(missing);
}

}  // namespace
