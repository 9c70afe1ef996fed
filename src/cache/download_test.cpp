// The parts of a download that need no site: the order in which failures are judged and
// the temporary file.
#include "cache/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "fsutil/fsutil.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace onyx;
using cache::detail::CopyOutcome;

// Each case is a CopyOutcome of {CopyErr, Copied, Declared}, with the message Judge should give,
// or none when the file may be committed.
TEST(Judge, FirstFailureInOrderWins) {
  core::Error lost("unexpected EOF");
  struct Case {
    std::string Name;
    CopyOutcome O;
    std::optional<std::string> Want;
  };
  // Order matters: {lost, 0, 100} reports the EOF, not "got 0 of 100". {nothing, 0, 100} is a
  // length failure, not an empty body. Only 0 copied with Declared 0 or -1 reports "empty body".
  std::vector<Case> cases = {
      {"complete with length", {std::nullopt, 5, 5}, std::nullopt},
      {"complete without length", {std::nullopt, 5, -1}, std::nullopt},
      {"copy beats length", {lost, 0, 100}, "download audio abc: unexpected EOF"},
      {"short", {std::nullopt, 3, 100}, "download audio abc: got 3 of 100 bytes"},
      {"long", {std::nullopt, 101, 100}, "download audio abc: got 101 of 100 bytes"},
      {"nothing of 100 is a length failure",
       {std::nullopt, 0, 100},
       "download audio abc: got 0 of 100 bytes"},
      {"nothing of 0", {std::nullopt, 0, 0}, "download audio abc: empty body"},
      {"nothing, no length", {std::nullopt, 0, -1}, "download audio abc: empty body"},
  };
  for (const auto& tc : cases) {
    auto got = cache::detail::Judge("audio", "abc", tc.O);
    if (!tc.Want) {
      // gtest evaluates the streamed text only on failure, which is when got holds a value, so
      // got-> is dereferenced only then.
      EXPECT_FALSE(got.has_value()) << tc.Name << ": " << got->Message();
    } else {
      ASSERT_TRUE(got.has_value()) << tc.Name;
      EXPECT_EQ(got->Message(), *tc.Want) << tc.Name;
    }
  }
  // The copy failure keeps its cause recognisable.
  auto sentinel = core::Error::Sentinel("context canceled");
  // A sentinel cause must survive the wrap: Is still matches it, and the message only gains the
  // "download cover x1: " prefix.
  auto got = cache::detail::Judge("cover", "x1", CopyOutcome{sentinel, 10, 20});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(sentinel));
  EXPECT_EQ(got->Message(), "download cover x1: context canceled");
}

// All 50 temporary files stay open at once, so every name must differ from the others still
// present.
TEST(TempFile, ExclusiveOwnerOnlyAndNamedForTheDownload) {
  support::TempDir dir;
  // A dot, the stem passed in ("abc", not "abc.mp3"), a decimal counter without leading zeros,
  // then ".tmp".
  std::regex pattern(R"(\.abc\.(0|[1-9][0-9]*)\.tmp)");
  std::set<std::string> names;
  std::vector<fsutil::AtomicFile> open;
  for (int i = 0; i < 50; ++i) {
    auto f = fsutil::AtomicFile::Create(dir.Path() / "abc.mp3", false, "abc");
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    auto p = f->TempPath();
    EXPECT_EQ(p.parent_path(), dir.Path());
    EXPECT_TRUE(std::regex_match(p.filename().string(), pattern)) << p;
    if (!support::kWindows) {  // Windows files have no mode bits
      // Masked to perms::all, the mode must be exactly owner read and write.
      EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
                std::filesystem::perms(0600));
    }
    EXPECT_TRUE(names.insert(p.filename().string()).second) << "name reused: " << p;
    // Keeping each file open keeps its name taken for the rest of the loop.
    open.push_back(std::move(*f));
  }

  // The folder "gone" does not exist and makeDir is false, so creation fails with an "open
  // <folder>: <system text>" message.
  auto missing = fsutil::AtomicFile::Create(dir.Path() / "gone" / "abc.mp3", false, "abc");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("open " + (dir.Path() / "gone").string()))
      << missing.error().Message();
  EXPECT_TRUE(missing.error().Message().ends_with(
      ": " + support::SystemText(ENOENT, 3 /* ERROR_PATH_NOT_FOUND */)))
      << missing.error().Message();
}
