/*
 * Tests the atomic write and JSON read helpers in a scratch folder from the fixture.
 * WriteJSONAtomic and WriteFileAtomic create missing folders, write a hidden temporary file beside
 * the target and rename it over the target. A failure therefore leaves the old document and no
 * ".tmp" leftovers. AtomicFile exposes the same steps one by one: Create makes the temporary file,
 * Append, WriteAt and Truncate shape it, and Commit renames it; an uncommitted object deletes the
 * file when it goes. ReadJSON reports whether the file was found, returns an error for undecodable
 * text and leaves the destination untouched in both cases.
 */
#include "fsutil/fsutil.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <thread>

#include "tests/support/fsutil_docs.hpp"

using namespace onyx;
using namespace onyx::fsutil::testing;
namespace fs = std::filesystem;

namespace {

// Folders made on the way get 0755 and the file gets 0644; the record is indented with two spaces.
TEST_F(FsutilTest, WriteCreatesMissingFoldersAndTheFile) {
  fs::path target = dir() / "a" / "b" / "settings.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, Settings{}));
  EXPECT_EQ(ReadFile(target), "{\n  \"autoCache\": true\n}");
  ExpectMode(target, 0644u);
  ExpectMode(dir() / "a", 0755u);
  ExpectMode(dir() / "a" / "b", 0755u);
}

TEST_F(FsutilTest, SettingsRecordIsExactlyThreeLines) {
  fs::path target = dir() / "settings.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, Settings{false}));
  std::string text = ReadFile(target);
  EXPECT_EQ(text, "{\n  \"autoCache\": false\n}");
  // The encoded text ends at the closing brace, with no trailing newline.
  EXPECT_NE(text.back(), '\n');
}

TEST_F(FsutilTest, ReplacingLeavesOnlyTheTarget) {
  fs::path target = dir() / "doc.json";
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc(fmt::format("v{}", i), i)));
  // Five replacements leave no temporary files, and the read returns the last version, ("v4", 4).
  EXPECT_EQ(FileNames(dir()), std::set<std::string>{"doc.json"});
  Doc back;
  // Comparing with true requires a value, meaning no read error, that is also true, meaning the
  // file was found.
  ASSERT_EQ(fsutil::ReadJSON(target, back), true);
  EXPECT_EQ(back, BigDoc("v4", 4));
}

TEST_F(FsutilTest, FileWithoutFolderPartGoesToTheCurrentFolder) {
  fs::path old = fs::current_path();
  fs::current_path(dir());
  auto st = fsutil::WriteFileAtomic("plain.txt", "data", 0644);
  // The old folder is restored before any assertion, because a failing ASSERT returns early and
  // would leave the process in the scratch folder.
  fs::current_path(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(dir() / "plain.txt"), "data");
  EXPECT_EQ(FileNames(dir()), std::set<std::string>{"plain.txt"});
}

TEST_F(FsutilTest, EmptyDataMakesAnEmptyFile) {
  ASSERT_TRUE(fsutil::WriteFileAtomic(dir() / "empty", "", 0644));
  EXPECT_EQ(fs::file_size(dir() / "empty"), 0u);
}

// NaN cannot be encoded, so the write fails before any file is touched; the message names only the
// file name, not its folder.
TEST_F(FsutilTest, UnencodableValueLeavesTheOldDocument) {
  fs::path target = dir() / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, BigDoc("old", 3)));
  std::string before = ReadFile(target);
  Doc bad = BigDoc("new", 5);
  bad.Weight = std::nan("");
  auto st = fsutil::WriteJSONAtomic(target, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encode doc.json: json: unsupported value: NaN");
  EXPECT_EQ(ReadFile(target), before);
  EXPECT_EQ(FileNames(dir()), std::set<std::string>{"doc.json"});
  // Nothing is written either where no document was.
  EXPECT_FALSE(fsutil::WriteJSONAtomic(dir() / "sub" / "other.json", bad));
  // Encoding comes before folder creation, so the missing "sub" folder is not made either.
  EXPECT_FALSE(fs::exists(dir() / "sub"));
}

// A document made piece by piece: appended, its front rewritten, cut, pushed to the disk
// and flushed on the way, then committed. Until the commit only the temporary file holds it.
TEST_F(FsutilTest, FailuresKeepTheOldDocumentAndRemoveTheTemporaryFile) {
  struct Case {
    std::string Name;
    // Prepare builds the obstacle and returns the target; WantPrefix is how the error message must
    // begin.
    std::function<fs::path()> Prepare;  // answers the target
    std::string WantPrefix;
  } cases[] = {
      {"folder path runs through a file",
       [&] {
         // A plain file sits where a folder is needed, so making the folders fails with ENOTDIR.
         WriteFile(dir() / "plainfile", "x");
         return dir() / "plainfile" / "sub" / "doc.json";
       },
       "mkdir " + (dir() / "plainfile").string() + ": Not a directory"},
      {"target is a folder",
       [&] {
         // The target is a non-empty folder, so only the final rename fails; its error begins with
         // the temporary name ".doc.json." in the same folder.
         fs::create_directories(dir() / "taken" / "doc.json" / "inside");
         return dir() / "taken" / "doc.json";
       },
       "rename " + (dir() / "taken" / ".doc.json.").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::path target = c.Prepare();
    auto st = fsutil::WriteFileAtomic(target, "new", 0644);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.WantPrefix)) << st.error().Message();
    // In the first case the parent path runs through a file and cannot be listed.
    if (fs::exists(target.parent_path())) {
      for (const auto& n : FileNames(target.parent_path())) EXPECT_FALSE(n.ends_with(".tmp")) << n;
    }
  }
  EXPECT_TRUE(fs::is_directory(dir() / "taken" / "doc.json" / "inside"));
  // The rename error names the temporary file: "." + name + "." + decimal u32 + ".tmp".
  auto st = fsutil::WriteFileAtomic(dir() / "taken" / "doc.json", "new", 0644);
  ASSERT_FALSE(st);
  std::smatch m;
  std::string msg = st.error().Message();
  // Captures the digits between ".doc.json." and ".tmp". The trailing space separates the
  // temporary path from the target in "rename <tmp> <target>: ...", and either path separator is
  // accepted.
  ASSERT_TRUE(std::regex_search(msg, m, std::regex(R"([/\\]\.doc\.json\.(\d+)\.tmp )"))) << msg;
  // 4294967295 is the largest unsigned 32-bit value.
  EXPECT_LE(std::stoull(m[1]), 4294967295ull);
}

TEST_F(FsutilTest, AtomicFileAppendsRewritesTheFrontAndCommits) {
  fs::path target = dir() / "new" / "doc.txt";
  auto file = fsutil::AtomicFile::Create(target);
  ASSERT_TRUE(file) << file.error().Message();
  fs::path tmp = file->TempPath();
  EXPECT_EQ(tmp.parent_path(), dir() / "new");
  EXPECT_TRUE(std::regex_match(tmp.filename().string(), std::regex(R"(\.doc\.txt\.\d+\.tmp)")))
      << tmp;
  // The temporary file stays private (0600) until Commit gives it the requested mode.
  ExpectMode(tmp, 0600u);

  ASSERT_TRUE(file->Append("HEADER:"));
  ASSERT_TRUE(file->Append(std::string(300000, 'x')));
  ASSERT_TRUE(file->StartWriteback());
  ASSERT_TRUE(file->Flush());
  ASSERT_TRUE(file->Append("tail that goes"));
  // "HEADER:" (7 bytes) plus 300000 "x" plus "tail that goes" (14) gives 300021 bytes; this
  // overwrites the first 7 bytes in place.
  ASSERT_TRUE(file->WriteAt("header=", 0));
  // Truncating to 300011 keeps "tail" and drops " that goes", so the final "!" lands right after
  // "tail".
  ASSERT_TRUE(file->Truncate(7 + 300000 + 4));
  EXPECT_EQ(file->Size(), 7 + 300000 + 4);
  ASSERT_TRUE(file->Append("!"));
  ASSERT_TRUE(file->StartWriteback());
  // Before Commit the target does not exist; only the temporary file holds the data.
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(file->Commit(0644));

  EXPECT_EQ(ReadFile(target), "header=" + std::string(300000, 'x') + "tail!");
  ExpectMode(target, 0644u);
  EXPECT_EQ(FileNames(dir() / "new"), std::set<std::string>{"doc.txt"});
  // Committed once; the object then refuses further work and deletes nothing on leaving.
  EXPECT_FALSE(file->Append("more"));
  EXPECT_FALSE(file->Commit(0644));
  // Assigning destroys the committed object; the target surviving shows that a committed object
  // deletes nothing.
  file = fsutil::AtomicFile::Create(dir() / "other");  // the committed object goes
  EXPECT_EQ(ReadFile(target), "header=" + std::string(300000, 'x') + "tail!");
}

TEST_F(FsutilTest, AtomicFileWithoutCommitLeavesNothingAndTheOldDocument) {
  fs::path target = dir() / "doc.json";
  WriteFile(target, "old");
  struct Case {
    std::string Name;
    std::function<void(fsutil::AtomicFile&)> Use;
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
         // The temporary file passes to other; the listing after the block shows it is gone once
         // both objects have gone.
         fsutil::AtomicFile other = std::move(f);
         ASSERT_TRUE(other.Append("er"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      auto file = fsutil::AtomicFile::Create(target);
      ASSERT_TRUE(file) << file.error().Message();
      // While the object lives, its temporary file sits beside the target.
      EXPECT_EQ(FileNames(dir()),
                (std::set<std::string>{"doc.json", file->TempPath().filename().string()}));
      c.Use(*file);
    }
    EXPECT_EQ(FileNames(dir()), std::set<std::string>{"doc.json"});
    EXPECT_EQ(ReadFile(target), "old");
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
  // "taken.json" is the obstacle folder; the temporary file went with the object.
  EXPECT_EQ(FileNames(dir()), (std::set<std::string>{"doc.json", "taken.json"}));
}

TEST_F(FsutilTest, ReadMissingIsNotFoundWithoutErrorAndLeavesDest) {
  // A missing file and a missing folder both give the value false, not an error.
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
    std::string Name, Text, WantCause;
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
  // Each case rewrites the same file, so no case sees another's text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::path p = dir() / "settings.json";
    WriteFile(p, c.Text);
    Settings s{false};
    auto r = fsutil::ReadJSON(p, s);
    ASSERT_FALSE(r.has_value());
    // Decode errors name the file without its folder, as encode errors do.
    EXPECT_TRUE(r.error().Message().starts_with("decode settings.json: ")) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.WantCause), std::string::npos) << r.error().Message();
    EXPECT_FALSE(s.AutoCache);  // untouched
  }
}

TEST_F(FsutilTest, RemoveStaleTempsTakesOnlyTheDocumentsOwnLeftovers) {
  // Only files named ".library.json.<digits>.tmp" whose number fits in 32 bits are removed. Names
  // with no number, letters, 11 digits, no leading dot, another document's name or an extra suffix
  // all stay.
  for (const char* name :
       {"library.json", ".library.json.1.tmp", ".library.json.4294967295.tmp", ".library.json.tmp",
        ".library.json.12a.tmp", ".library.json.12345678901.tmp", "library.json.7.tmp",
        ".settings.json.7.tmp", ".library.json.7.tmp.keep"}) {
    WriteFile(dir() / name, "x");
  }
  // A folder with a matching name cannot be removed as a file, so it stays and is reported.
  fs::create_directory(dir() / ".library.json.9.tmp");  // a folder: not ours to remove
  auto failed = fsutil::RemoveStaleTemps(dir() / "library.json");
  ASSERT_EQ(failed.size(), 1u);  // the folder
  EXPECT_TRUE(failed[0].Message().starts_with("remove ")) << failed[0].Message();
  EXPECT_EQ(FileNames(dir()),
            (std::set<std::string>{"library.json", ".library.json.tmp", ".library.json.12a.tmp",
                                   ".library.json.12345678901.tmp", "library.json.7.tmp",
                                   ".settings.json.7.tmp", ".library.json.7.tmp.keep",
                                   ".library.json.9.tmp"}));
  // A missing folder gives no leftovers and no errors.
  EXPECT_TRUE(fsutil::RemoveStaleTemps(dir() / "missing" / "library.json").empty());
}

TEST_F(FsutilTest, ReadSettingsKeyCaseAndOtherMembers) {
  struct Case {
    std::string Text;
    bool Want;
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
    WriteFile(dir() / "settings.json", c.Text);
    // The default has AutoCache true, as the first test's encoding of Settings{} shows.
    Settings s;  // the default, as the caller fills it in
    auto r = fsutil::ReadJSON(dir() / "settings.json", s);
    ASSERT_TRUE(r.has_value()) << c.Text << ": " << r.error().Message();
    EXPECT_TRUE(*r) << c.Text;
    EXPECT_EQ(s.AutoCache, c.Want) << c.Text;
  }
}

TEST_F(FsutilTest, ConcurrentWritersNeverMixAndLeaveNoTemporaryFiles) {
  fs::path target = dir() / "doc.json";
  constexpr int kWriters = 4, kRounds = 25;
  {
    // The jthreads join when the vector leaves this block, so the read below sees the writers'
    // final state.
    std::vector<std::jthread> ts;
    for (int w = 0; w < kWriters; ++w) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < kRounds; ++i) {
          auto st = fsutil::WriteJSONAtomic(target, BigDoc(fmt::format("w{}", w), 50 + w * 10));
          EXPECT_TRUE(st) << st.error().Message();
        }
      });
    }
  }
  Doc back;
  ASSERT_EQ(fsutil::ReadJSON(target, back), true);
  // Every rename replaces the whole file, so the result must equal one writer's entire document,
  // never a mix.
  bool known = false;
  for (int w = 0; w < kWriters; ++w)
    known = known || back == BigDoc(fmt::format("w{}", w), 50 + w * 10);
  EXPECT_TRUE(known) << back.Name;
  EXPECT_EQ(FileNames(dir()), std::set<std::string>{"doc.json"});
}

}  // namespace
