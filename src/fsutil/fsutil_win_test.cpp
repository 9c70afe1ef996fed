// File-system failures as Windows reports them, through the UTF-16 calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>

#include "core/sys.hpp"
#include "fsutil/fsutil.hpp"
#include "tests/support/env.hpp"
#include "tests/support/fsutil_docs.hpp"

using namespace onyx;
using namespace onyx::fsutil::testing;
namespace fs = std::filesystem;

namespace {

TEST_F(FsutilTest, ReplacingAnOpenDocumentKeepsOneWholeVersion) {
  // Readers open documents shared for delete, so a rename over them succeeds.
  fs::path target = dir() / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 3)));
  bool missing = false;
  auto before = fsutil::ReadWholeFile(target, missing);
  ASSERT_TRUE(before);
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("new", 3)));
  Doc back;
  ASSERT_EQ(fsutil::ReadJSON(target, back), true);
  EXPECT_EQ(back, BigDoc("new", 3));
  EXPECT_EQ(FileNames(dir()), std::set<std::string>{"doc.json"});
}

TEST_F(FsutilTest, AtomicFileInAMissingFolderWithoutMakingIt) {
  auto file = fsutil::AtomicFile::Create(dir() / "absent" / "doc.json", false);
  ASSERT_FALSE(file);
  EXPECT_TRUE(
      file.error().Message().starts_with("open " + (dir() / "absent" / ".doc.json.").string()))
      << file.error().Message();
  EXPECT_TRUE(
      file.error().Message().ends_with(": " + core::sys::SystemMessage(ERROR_PATH_NOT_FOUND)))
      << file.error().Message();
  EXPECT_FALSE(fs::exists(dir() / "absent"));
}

TEST_F(FsutilTest, ReadFailureOtherThanMissingIsTheReadError) {
  fs::create_directories(dir() / "settings.json");  // a folder where the file should be
  Settings s{false};
  auto r = fsutil::ReadJSON(dir() / "settings.json", s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "open " + (dir() / "settings.json").string() + ": not a regular file");
  EXPECT_FALSE(s.AutoCache);
}

TEST_F(FsutilTest, NonAsciiNamesReachTheFileSystemAsUTF16) {
  // "Grüße/Ärger.json", written and read back through the same path object.
  fs::path target = dir() / fs::path(L"Gr\u00fc\u00dfe") / fs::path(L"\u00c4rger.json");
  ASSERT_TRUE(fsutil::WriteFileAtomic(target, "{}", 0644));
  EXPECT_TRUE(fs::exists(target));
  bool missing = true;
  auto text = fsutil::ReadWholeFile(target, missing);
  ASSERT_TRUE(text);
  EXPECT_FALSE(missing);
  EXPECT_EQ(*text, "{}");
}

// A full disk for real: the small disk prepared around the suite (cmake/small-disk.sh),
// named by ONYX_TEST_SMALL_DISK.
TEST_F(FsutilTest, FullDiskGivesNoSpaceAndKeepsTheDocument) {
  auto small = support::SmallDisk();
  if (!small) GTEST_SKIP() << support::kNoSmallDisk;
  const fs::path disk = *small;
  fs::path target = disk / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 100)));  // ~11 KB of 256 KB
  std::string before = ReadFile(target);
  auto st = fsutil::WriteJSONAtomic(target, BigDoc("too big", 3000));  // ~330 KB
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(fsutil::ErrNoSpace())) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("write " + (disk / ".doc.json.").string()))
      << st.error().Message();
  EXPECT_EQ(ReadFile(target), before);
  EXPECT_EQ(FileNames(disk), std::set<std::string>{"doc.json"});
  // The space came back with the temporary file: a document that fits still goes in.
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("fits", 200)));
  for (const auto& e : fs::directory_iterator(disk)) fs::remove_all(e.path());
}

}  // namespace
