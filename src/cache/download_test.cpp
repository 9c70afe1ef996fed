// The parts of a download that need no site: the order in which failures are judged and
// the temporary file.
#include "cache/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "tests/support/temp_dir.hpp"

using namespace onyx;
using cache::detail::CopyOutcome;

TEST(Judge, FirstFailureInOrderWins) {
  core::Error lost("unexpected EOF");
  core::Error flush("sync /c/.abc.1.tmp: Input/output error");
  core::Error close("close /c/.abc.1.tmp: Input/output error");
  struct Case {
    std::string name;
    CopyOutcome o;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"complete with length", {std::nullopt, std::nullopt, std::nullopt, 5, 5}, std::nullopt},
      {"complete without length", {std::nullopt, std::nullopt, std::nullopt, 5, -1}, std::nullopt},
      {"copy beats everything", {lost, flush, close, 0, 100}, "download audio abc: unexpected EOF"},
      {"flush beats close and length", {std::nullopt, flush, close, 3, 100}, flush.Message()},
      {"close beats length", {std::nullopt, std::nullopt, close, 3, 100}, close.Message()},
      {"short",
       {std::nullopt, std::nullopt, std::nullopt, 3, 100},
       "download audio abc: got 3 of 100 bytes"},
      {"long",
       {std::nullopt, std::nullopt, std::nullopt, 101, 100},
       "download audio abc: got 101 of 100 bytes"},
      {"nothing of 100 is a length failure",
       {std::nullopt, std::nullopt, std::nullopt, 0, 100},
       "download audio abc: got 0 of 100 bytes"},
      {"nothing of 0",
       {std::nullopt, std::nullopt, std::nullopt, 0, 0},
       "download audio abc: empty body"},
      {"nothing, no length",
       {std::nullopt, std::nullopt, std::nullopt, 0, -1},
       "download audio abc: empty body"},
  };
  for (const auto& tc : cases) {
    auto got = cache::detail::Judge("audio", "abc", tc.o);
    if (!tc.want) {
      EXPECT_FALSE(got.has_value()) << tc.name << ": " << got->Message();
    } else {
      ASSERT_TRUE(got.has_value()) << tc.name;
      EXPECT_EQ(got->Message(), *tc.want) << tc.name;
    }
  }
  // The copy failure keeps its cause recognisable.
  auto sentinel = core::Error::Sentinel("context canceled");
  auto got = cache::detail::Judge("cover", "x1",
                                  CopyOutcome{sentinel, std::nullopt, std::nullopt, 10, 20});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(sentinel));
  EXPECT_EQ(got->Message(), "download cover x1: context canceled");
}

TEST(TempFile, ExclusiveOwnerOnlyAndNamedForTheDownload) {
  support::TempDir dir;
  std::regex pattern(R"(\.abc\.(0|[1-9][0-9]*)\.tmp)");
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::filesystem::path p;
    auto f = cache::detail::CreateTemp(dir.Path(), "abc", p);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(p.parent_path(), dir.Path());
    EXPECT_TRUE(std::regex_match(p.filename().string(), pattern)) << p;
    struct stat st;
    ASSERT_EQ(::fstat(f->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(names.insert(p.filename().string()).second) << "name reused: " << p;
  }

  std::filesystem::path p;
  auto missing = cache::detail::CreateTemp(dir.Path() / "gone", "abc", p);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + p.string() + ": No such file or directory");
}
