#include "fsutil/fsutil.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <regex>
#include <thread>

#include "fsutil/test_dirs.hpp"

using namespace onyx;
using namespace onyx::fsutil::testing;
namespace fs = std::filesystem;

namespace {

struct Settings {
  bool AutoCache = true;
};

struct Doc {
  std::string Name;
  std::vector<std::string> Lines;
  double Weight = 0;  // NaN makes the document unencodable
  friend bool operator==(const Doc& a, const Doc& b) {
    return a.Name == b.Name && a.Lines == b.Lines;
  }
};

}  // namespace

template <>
inline constexpr auto onyx::json::kFields<Settings> =
    std::tuple{json::F("autoCache", &Settings::AutoCache)};
template <>
inline constexpr auto onyx::json::kFields<Doc> = std::tuple{
    json::F("name", &Doc::Name),
    json::F("lines", &Doc::Lines),
    json::F("weight", &Doc::Weight),
};

namespace {

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Doc BigDoc(const std::string& name, size_t lines) {
  Doc d;
  d.Name = name;
  for (size_t i = 0; i < lines; ++i)
    d.Lines.push_back(std::string(100, static_cast<char>('a' + i % 26)));
  return d;
}

class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }
  TempDir tmp;
  fs::path dir() const { return tmp.path(); }
};

TEST_F(FsutilTest, WriteCreatesMissingFoldersAndTheFile) {
  fs::path target = dir() / "a" / "b" / "settings.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, Settings{}));
  EXPECT_EQ(Slurp(target), "{\n  \"autoCache\": true\n}");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(ModeOf(dir() / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir() / "a" / "b"), 0755u);
}

TEST_F(FsutilTest, SettingsRecordIsExactlyThreeLines) {
  fs::path target = dir() / "settings.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, Settings{false}));
  std::string text = Slurp(target);
  EXPECT_EQ(text, "{\n  \"autoCache\": false\n}");
  EXPECT_NE(text.back(), '\n');
}

TEST_F(FsutilTest, ReplacingLeavesOnlyTheTarget) {
  fs::path target = dir() / "doc.json";
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc(fmt::format("v{}", i), i)));
  EXPECT_EQ(Names(dir()), std::set<std::string>{"doc.json"});
  Doc back;
  ASSERT_EQ(fsutil::ReadJSON(target, back), true);
  EXPECT_EQ(back, BigDoc("v4", 4));
}

TEST_F(FsutilTest, RequestedPermissionBitsAreSetExactly) {
  ::umask(077);
  for (mode_t mode : {0600u, 0640u, 0644u, 0664u}) {
    fs::path target = dir() / (fmt::format("f{}", mode));
    ASSERT_TRUE(fsutil::WriteFileAtomic(target, "x", mode));
    EXPECT_EQ(ModeOf(target), mode);
  }
}

TEST_F(FsutilTest, FileWithoutFolderPartGoesToTheCurrentFolder) {
  fs::path old = fs::current_path();
  fs::current_path(dir());
  auto st = fsutil::WriteFileAtomic("plain.txt", "data", 0644);
  fs::current_path(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Slurp(dir() / "plain.txt"), "data");
  EXPECT_EQ(Names(dir()), std::set<std::string>{"plain.txt"});
}

TEST_F(FsutilTest, EmptyDataMakesAnEmptyFile) {
  ASSERT_TRUE(fsutil::WriteFileAtomic(dir() / "empty", "", 0644));
  EXPECT_EQ(fs::file_size(dir() / "empty"), 0u);
}

TEST_F(FsutilTest, UnencodableValueLeavesTheOldDocument) {
  fs::path target = dir() / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 3)));
  std::string before = Slurp(target);
  Doc bad = BigDoc("new", 5);
  bad.Weight = std::nan("");
  auto st = fsutil::WriteJSONAtomic(target, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encode doc.json: json: unsupported value: NaN");
  EXPECT_EQ(Slurp(target), before);
  EXPECT_EQ(Names(dir()), std::set<std::string>{"doc.json"});
  // Nothing is written either where no document was.
  EXPECT_FALSE(fsutil::WriteJSONAtomic(dir() / "sub" / "other.json", bad));
  EXPECT_FALSE(fs::exists(dir() / "sub"));
}

TEST_F(FsutilTest, FailuresKeepTheOldDocumentAndRemoveTheTemporaryFile) {
  struct Case {
    std::string name;
    std::function<fs::path()> prepare;  // answers the target
    std::string wantPrefix;
    std::string wantReason;
  } cases[] = {
      {"folder path runs through a file",
       [&] {
         Spit(dir() / "plainfile", "x");
         return dir() / "plainfile" / "sub" / "doc.json";
       },
       "mkdir " + (dir() / "plainfile").string(), "Not a directory"},
      {"target is a folder",
       [&] {
         fs::create_directories(dir() / "taken" / "doc.json" / "inside");
         return dir() / "taken" / "doc.json";
       },
       "rename " + (dir() / "taken").string() + "/.doc.json.", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = c.prepare();
    auto st = fsutil::WriteFileAtomic(target, "new", 0644);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.wantPrefix)) << st.error().Message();
    EXPECT_TRUE(st.error().Message().ends_with(c.wantReason)) << st.error().Message();
    if (fs::exists(target.parent_path())) {
      for (const auto& n : Names(target.parent_path())) EXPECT_FALSE(n.ends_with(".tmp")) << n;
    }
  }
  // The rename error names the temporary file: "." + name + "." + decimal u32 + ".tmp".
  auto st = fsutil::WriteFileAtomic(dir() / "taken" / "doc.json", "new", 0644);
  ASSERT_FALSE(st);
  std::smatch m;
  std::string msg = st.error().Message();
  ASSERT_TRUE(std::regex_search(msg, m, std::regex(R"(/\.doc\.json\.(\d+)\.tmp )"))) << msg;
  EXPECT_LE(std::stoull(m[1]), 4294967295ull);
}

TEST_F(FsutilTest, ReadOnlyFolderGivesTheFileSystemErrorAndKeepsTheDocument) {
  fs::path target = dir() / "ro" / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 2)));
  std::string before = Slurp(target);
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
  EXPECT_EQ(Slurp(target), before);
  EXPECT_EQ(Names(dir() / "ro"), std::set<std::string>{"doc.json"});
}

TEST_F(FsutilTest, ReadOnlyFileSystemGivesTheFileSystemErrorAndKeepsTheDocument) {
  auto fsys = Tmpfs::Mount(dir() / "mnt", 1 << 20);
  if (!fsys) GTEST_SKIP() << "needs root and a private mount namespace for a tmpfs";
  fs::path target = dir() / "mnt" / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 2)));
  std::string before = Slurp(target);
  ASSERT_TRUE(fsys->RemountReadOnly());
  auto st = fsutil::WriteJSONAtomic(target, BigDoc("new", 2));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().ends_with(": Read-only file system")) << st.error().Message();
  EXPECT_EQ(Slurp(target), before);
  EXPECT_EQ(Names(dir() / "mnt"), std::set<std::string>{"doc.json"});
}

TEST_F(FsutilTest, FullDiskGivesTheFileSystemErrorAndKeepsTheDocument) {
  auto fsys = Tmpfs::Mount(dir() / "mnt", 64 * 1024);
  if (!fsys) GTEST_SKIP() << "needs root and a private mount namespace for a tmpfs";
  fs::path target = dir() / "mnt" / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 100)));  // ~11 KB of 64 KB
  std::string before = Slurp(target);
  auto st = fsutil::WriteJSONAtomic(target, BigDoc("too big", 1000));  // ~110 KB
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("write " + (dir() / "mnt").string() + "/.doc.json."))
      << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(": No space left on device")) << st.error().Message();
  EXPECT_TRUE(st.error().Is(fsutil::ErrNoSpace()));
  EXPECT_EQ(Slurp(target), before);
  EXPECT_EQ(Names(dir() / "mnt"), std::set<std::string>{"doc.json"});
  // The space came back with the temporary file: a document that fits still goes in.
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("fits", 200)));
  Doc back;
  ASSERT_EQ(fsutil::ReadJSON(target, back), true);
  EXPECT_EQ(back, BigDoc("fits", 200));
}

TEST_F(FsutilTest, FileSizeLimitGivesTheWriteErrorAndKeepsTheDocument) {
  fs::path target = dir() / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 2)));
  std::string before = Slurp(target);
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
  EXPECT_EQ(Slurp(target), before);
  EXPECT_EQ(Names(dir()), std::set<std::string>{"doc.json"});
}

// A document made piece by piece: appended, its front rewritten, cut, pushed to the disk
// and flushed on the way, then committed. Until the commit only the temporary file holds it.
TEST_F(FsutilTest, AtomicFileAppendsRewritesTheFrontAndCommits) {
  fs::path target = dir() / "new" / "doc.txt";
  auto file = fsutil::AtomicFile::Create(target);
  ASSERT_TRUE(file) << file.error().Message();
  fs::path tmp = file->TempPath();
  EXPECT_EQ(tmp.parent_path(), dir() / "new");
  EXPECT_TRUE(std::regex_match(tmp.filename().string(), std::regex(R"(\.doc\.txt\.\d+\.tmp)")))
      << tmp;
  EXPECT_EQ(ModeOf(tmp), 0600u);

  ASSERT_TRUE(file->Append("HEADER:"));
  ASSERT_TRUE(file->Append(std::string(300000, 'x')));
  ASSERT_TRUE(file->StartWriteback());
  ASSERT_TRUE(file->Flush());
  ASSERT_TRUE(file->Append("tail that goes"));
  ASSERT_TRUE(file->WriteAt("header=", 0));
  ASSERT_TRUE(file->Truncate(7 + 300000 + 4));
  EXPECT_EQ(file->Size(), 7 + 300000 + 4);
  ASSERT_TRUE(file->Append("!"));
  ASSERT_TRUE(file->StartWriteback());
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(file->Commit(0644));

  EXPECT_EQ(Slurp(target), "header=" + std::string(300000, 'x') + "tail!");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(Names(dir() / "new"), std::set<std::string>{"doc.txt"});
  // Committed once; the object then refuses further work and deletes nothing on leaving.
  EXPECT_FALSE(file->Append("more"));
  EXPECT_FALSE(file->Commit(0644));
  file = fsutil::AtomicFile::Create(dir() / "other");  // the committed object goes
  EXPECT_EQ(Slurp(target), "header=" + std::string(300000, 'x') + "tail!");
}

TEST_F(FsutilTest, AtomicFileWithoutCommitLeavesNothingAndTheOldDocument) {
  fs::path target = dir() / "doc.json";
  Spit(target, "old");
  struct Case {
    std::string name;
    std::function<void(fsutil::AtomicFile&)> use;
  } cases[] = {
      {"nothing written", [](fsutil::AtomicFile&) {}},
      {"written and flushed",
       [](fsutil::AtomicFile& f) {
         ASSERT_TRUE(f.Append(std::string(100000, 'n')));
         ASSERT_TRUE(f.StartWriteback());
         ASSERT_TRUE(f.Flush());
       }},
      {"moved into another object that goes",
       [](fsutil::AtomicFile& f) {
         ASSERT_TRUE(f.Append("new"));
         fsutil::AtomicFile other = std::move(f);
         ASSERT_TRUE(other.Append("er"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto file = fsutil::AtomicFile::Create(target);
      ASSERT_TRUE(file) << file.error().Message();
      EXPECT_EQ(Names(dir()),
                (std::set<std::string>{"doc.json", file->TempPath().filename().string()}));
      c.use(*file);
    }
    EXPECT_EQ(Names(dir()), std::set<std::string>{"doc.json"});
    EXPECT_EQ(Slurp(target), "old");
  }
  // A commit that fails (the target is a folder) leaves the temporary file to the object,
  // which deletes it.
  fs::create_directories(dir() / "taken.json" / "inside");
  {
    auto file = fsutil::AtomicFile::Create(dir() / "taken.json");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Append("x"));
    auto st = file->Commit(0644);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("rename " + file->TempPath().string() + " "))
        << st.error().Message();
  }
  EXPECT_EQ(Names(dir()), (std::set<std::string>{"doc.json", "taken.json"}));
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
  Spit(target, "old");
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
  EXPECT_EQ(Slurp(target), "old");
  EXPECT_EQ(Names(dir()), std::set<std::string>{"doc.json"});
}

TEST_F(FsutilTest, ReadMissingIsNotFoundWithoutErrorAndLeavesDest) {
  for (fs::path p : {dir() / "missing.json", dir() / "no" / "such" / "folder.json"}) {
    Settings s{false};
    auto r = fsutil::ReadJSON(p, s);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_FALSE(*r);
    EXPECT_FALSE(s.AutoCache);
  }
}

TEST_F(FsutilTest, ReadUndecodableIsNotFoundWithDecodeError) {
  struct Case {
    std::string name, text, wantCause;
  } cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"breaks off", "{\n  \"autoCache\": fal", "unexpected end of JSON input"},
      {"breaks off after a member", "{\"autoCache\": false,", "unexpected end of JSON input"},
      {"not JSON", "autoCache=false", "json: "},
      {"two values", "{} {}", "json: "},
      {"wrong type", "{\"autoCache\": 0}",
       "json: cannot unmarshal number 0 into field \"autoCache\" of type bool"},
      {"array", "[true]", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir() / "settings.json";
    Spit(p, c.text);
    Settings s{false};
    auto r = fsutil::ReadJSON(p, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("decode settings.json: ")) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.wantCause), std::string::npos) << r.error().Message();
    EXPECT_FALSE(s.AutoCache);  // untouched
  }
}

TEST_F(FsutilTest, ReadFailureOtherThanMissingIsTheReadError) {
  fs::create_directories(dir() / "settings.json");  // a folder where the file should be
  Settings s;
  auto r = fsutil::ReadJSON(dir() / "settings.json", s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "open " + (dir() / "settings.json").string() + ": not a regular file");
  Spit(dir() / "file", "x");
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
  Spit(dir() / "plain", "{}");
  bool missing = true;
  auto fd = fsutil::OpenRegular(dir() / "plain", &missing);
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  EXPECT_FALSE(missing);
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(*fd);
  EXPECT_FALSE(fsutil::OpenRegular(dir() / "absent", &missing).has_value());
  EXPECT_TRUE(missing);
}

TEST_F(FsutilTest, RemoveStaleTempsTakesOnlyTheDocumentsOwnLeftovers) {
  for (const char* name :
       {"library.json", ".library.json.1.tmp", ".library.json.4294967295.tmp", ".library.json.tmp",
        ".library.json.12a.tmp", ".library.json.12345678901.tmp", "library.json.7.tmp",
        ".settings.json.7.tmp", ".library.json.7.tmp.keep"}) {
    Spit(dir() / name, "x");
  }
  fs::create_directory(dir() / ".library.json.9.tmp");  // a folder: not ours to remove
  auto failed = fsutil::RemoveStaleTemps(dir() / "library.json");
  ASSERT_EQ(failed.size(), 1u);  // the folder
  EXPECT_TRUE(failed[0].Message().starts_with("remove ")) << failed[0].Message();
  EXPECT_EQ(Names(dir()),
            (std::set<std::string>{"library.json", ".library.json.tmp", ".library.json.12a.tmp",
                                   ".library.json.12345678901.tmp", "library.json.7.tmp",
                                   ".settings.json.7.tmp", ".library.json.7.tmp.keep",
                                   ".library.json.9.tmp"}));
  EXPECT_TRUE(fsutil::RemoveStaleTemps(dir() / "missing" / "library.json").empty());
}

TEST_F(FsutilTest, ReadSettingsKeyCaseAndOtherMembers) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {R"({"AUTOCACHE": false})", false},
      {R"({"autocache": false})", false},
      {R"({"autoCache": false})", false},
      {R"({"somethingElse": false})", true},
      {R"({})", true},
      {R"({"autoCache": null})", true},
      {"  {\"autoCache\": false}\n\n", false},
  };
  for (const auto& c : cases) {
    Spit(dir() / "settings.json", c.text);
    Settings s;  // the default, as the caller fills it in
    auto r = fsutil::ReadJSON(dir() / "settings.json", s);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    EXPECT_TRUE(*r) << c.text;
    EXPECT_EQ(s.AutoCache, c.want) << c.text;
  }
}

TEST_F(FsutilTest, ConcurrentWritersNeverMixAndLeaveNoTemporaryFiles) {
  fs::path target = dir() / "doc.json";
  constexpr int kWriters = 4, kRounds = 25;
  {
    std::vector<std::jthread> ts;
    for (int w = 0; w < kWriters; ++w) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < kRounds; ++i) {
          EXPECT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc(fmt::format("w{}", w), 50 + w * 10)));
        }
      });
    }
  }
  Doc back;
  ASSERT_EQ(fsutil::ReadJSON(target, back), true);
  bool known = false;
  for (int w = 0; w < kWriters; ++w)
    known = known || back == BigDoc(fmt::format("w{}", w), 50 + w * 10);
  EXPECT_TRUE(known) << back.Name;
  EXPECT_EQ(Names(dir()), std::set<std::string>{"doc.json"});
}

}  // namespace
