/*
 * Tests FavoritesStore against real files in a temporary folder. They cover how start-up reading
 * treats missing, valid and damaged files, and that changes are written and read back. They also
 * check that refused ids change nothing, that a damaged file is set aside before a change can
 * overwrite it, and that a failed write keeps the change in memory. setAside finds the files that
 * Load moved away by their name prefix.
 */
#include "app/favorites.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "fsutil/fsutil.hpp"
#include "tests/support/temp_dir.hpp"

using namespace onyx;
namespace fs = std::filesystem;

namespace {

class FavoritesTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "favorites.json"; }
  std::vector<fs::path> setAside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("favorites.json.corrupt-"))
        out.push_back(e.path());
    return out;
  }
  support::TempDir tmp_;
  fs::path dir_ = tmp_.Path();
};

// In the dropping case, 7, "Bad", the empty string and null each fail the string or id check. The
// log therefore says 4, and only a1 and c3 remain.
TEST_F(FavoritesTest, StartUpReading) {
  using IDs = std::vector<std::string>;
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nothing: no file
    IDs want;
    bool setAside;        // the file is moved out of the way
    std::string wantLog;  // start of the one line logged; empty: nothing logged
  } cases[] = {
      {"first run, no file", std::nullopt, {}, false, ""},
      {"empty object", "{}", {}, false, ""},
      {"null list", R"({"ids": null})", {}, false, ""},
      {"two favourites, kept in order", R"({"ids": ["b2", "a1"]})", {"b2", "a1"}, false, ""},
      {"key in capitals, other members", R"({"IDS": ["a1"], "volume": 3})", {"a1"}, false, ""},
      {"duplicates kept once", R"({"ids": ["a1", "b2", "a1"]})", {"a1", "b2"}, false, ""},
      {"entries that are no track id are dropped",
       R"({"ids": ["a1", 7, "Bad", "", null, "c3"]})",
       {"a1", "c3"},
       false,
       "favorites: dropped 4 entry(ies) that are no track id from "},
      {"invalid JSON",
       "{ids: [\"a1\"]}",
       {},
       true,
       "favorites unreadable: decode favorites.json: "},
      {"empty file", "", {}, true, "favorites unreadable: decode favorites.json: "},
      {"not an object",
       R"(["a1"])",
       {},
       true,
       "favorites unreadable: decode favorites.json: not an object; moving it to "},
      {"list of the wrong kind",
       R"({"ids": "a1"})",
       {},
       true,
       "favorites unreadable: decode favorites.json: \"ids\" is not an array; moving it to "},
      {"cut short",
       R"({"ids": ["a1", "b)",
       {},
       true,
       "favorites unreadable: decode favorites.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so a file set aside by an earlier case is not counted
    // again.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    if (c.text) support::WriteFile(file(), *c.text);
    log::Capture cap;
    app::FavoritesStore store;
    store.Load(file());
    EXPECT_EQ(store.Get().IDs, c.want);
    auto lines = cap.Lines();
    if (c.wantLog.empty()) {
      // lines.front() is only streamed when the check fails, that is, when lines is not empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.wantLog)) << lines[0];
    }
    auto aside = setAside();
    if (c.setAside) {
      // Nothing of the user's is lost: the damaged file stands beside, byte for byte.
      ASSERT_EQ(aside.size(), 1u);
      // The set-aside copy must hold the case's exact text, and no file may remain under the
      // original name.
      EXPECT_EQ(support::ReadFile(aside[0]), *c.text);
      EXPECT_FALSE(fs::exists(file()));
    } else {
      EXPECT_TRUE(aside.empty());
    }
  }
}

TEST_F(FavoritesTest, ChangesAreWrittenAndReadBack) {
  app::FavoritesStore store;
  store.Load(file());
  ASSERT_TRUE(store.Set("a1", true));
  ASSERT_TRUE(store.Set("b2", true));
  ASSERT_TRUE(store.Set("a1", true));   // already there: no second entry
  ASSERT_TRUE(store.Set("c3", false));  // not there: nothing to remove
  // After the four calls only a1 and b2 remain, because repeating an add and removing an absent id
  // change nothing. The text also pins down the writer's two-space indentation.
  EXPECT_EQ(support::ReadFile(file()), "{\n  \"ids\": [\n    \"a1\",\n    \"b2\"\n  ]\n}");
  ASSERT_TRUE(store.Set("a1", false));
  app::FavoritesStore again;
  again.Load(file());
  EXPECT_EQ(again.Get().IDs, std::vector<std::string>{"b2"});
  // readFavorites reads the same file without a store and must agree with Load.
  EXPECT_EQ(app::readFavorites(file()).IDs, std::vector<std::string>{"b2"});
}

TEST_F(FavoritesTest, InvalidIDIsRefusedAndChangesNothing) {
  support::WriteFile(file(), R"({"ids": ["a1"]})");
  app::FavoritesStore store;
  store.Load(file());
  for (const std::string& bad :
       std::vector<std::string>{"", "ABC", "a/b", std::string(65, 'a'), "a1\n"}) {
    SCOPED_TRACE(bad);
    auto st = store.Set(bad, true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("invalid track id \"")) << st.error().Message();
  }
  EXPECT_EQ(store.Get().IDs, std::vector<std::string>{"a1"});
  // The file is unchanged byte for byte, so no refused call rewrote it.
  EXPECT_EQ(support::ReadFile(file()), R"({"ids": ["a1"]})");
}

TEST_F(FavoritesTest, BrokenFileIsKeptAsideWhenTheNextChangeIsWritten) {
  support::WriteFile(file(), "{\"ids\": [\"a1\", ");
  app::FavoritesStore store;
  store.Load(file());
  // Set succeeds because Load moved the damaged file aside. The new file holds only b2, since a1
  // from the damaged text is not recovered.
  ASSERT_TRUE(store.Set("b2", true));
  EXPECT_EQ(app::readFavorites(file()).IDs, std::vector<std::string>{"b2"});
  auto aside = setAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(support::ReadFile(aside[0]), "{\"ids\": [\"a1\", ");
}

TEST_F(FavoritesTest, FailedWriteKeepsTheChangeForThisRun) {
  app::FavoritesStore store;
  // The folders do not exist yet, so Load treats this as a first run with an empty list.
  store.Load(dir_ / "missing-folder" / "sub" / "favorites.json");
  fs::create_directories(dir_ / "missing-folder");
  support::WriteFile(file(), "x");
  // A file where the folder should be: the write fails, the list in memory holds the change.
  fs::rename(file(), dir_ / "missing-folder" / "sub");
  auto st = store.Set("a1", true);
  ASSERT_FALSE(st);
  // Set reported failure, yet the id stays in the list for this run.
  EXPECT_EQ(store.Get().IDs, std::vector<std::string>{"a1"});
}

}  // namespace
