/*
 * Tests for loadSettings and for the written form of Settings. A table of file contents is
 * written, one case at a time, into a temporary folder, and each case checks the flag that loading
 * yields and the single log line, if any, that it leaves. Two more tests cover a path that cannot
 * be opened as a file and a round trip through WriteJSONAtomic.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.hpp"
#include "fsutil/fsutil.hpp"
#include "tests/support/temp_dir.hpp"

using namespace onyx;
namespace fs = std::filesystem;

namespace {

// tmp_ is declared before dir_ so it is constructed first, because dir_ reads tmp_.Path() in its
// initialiser.
class SettingsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "settings.json"; }
  support::TempDir tmp_;
  fs::path dir_ = tmp_.Path();
};

TEST_F(SettingsTest, StartUpReading) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nothing: no file
    bool wantAutoCache;
    std::string wantLog;  // empty: nothing logged
  } cases[] = {
      {"first run, no file", std::nullopt, true, ""},
      {"empty object", "{}", true, ""},
      {"only other members", R"({"volume": 3, "theme": "dark"})", true, ""},
      {"switched off", R"({"autoCache": false})", false, ""},
      {"switched on", R"({"autoCache": true})", true, ""},
      {"key in capitals", R"({"AUTOCACHE": false})", false, ""},
      {"null keeps the default", R"({"autoCache": null})", true, ""},
      {"invalid JSON", "{autoCache: false}", true,
       "settings unreadable, using defaults: decode settings.json: json: "},
      {"empty file", "", true,
       "settings unreadable, using defaults: decode settings.json: unexpected end of JSON input"},
      {"number for the flag", R"({"autoCache": 0})", true,
       "settings unreadable, using defaults: decode settings.json: json: cannot unmarshal number "
       "0"},
      {"false, then garbage", R"({"autoCache": false} x)", true,
       "settings unreadable, using defaults: decode settings.json: json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleted every round so a file left by the previous case never leaks into a case that expects
    // no file.
    fs::remove(file());
    // Binary mode keeps the text byte for byte; an empty text still creates an empty file, which
    // is a different case from no file at all.
    if (c.text) std::ofstream(file(), std::ios::binary) << *c.text;
    // A fresh capture per case, so each case's log lines are checked alone.
    log::Capture cap;
    app::Settings s = app::loadSettings(file());
    EXPECT_EQ(s.AutoCache, c.wantAutoCache);
    auto lines = cap.Lines();
    if (c.wantLog.empty()) {
      // The streamed front() is evaluated only when the expectation fails, that is, only when
      // lines holds at least one entry.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // ASSERT stops the test on a wrong count, so lines[0] is never read from an empty vector.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.wantLog)) << lines[0];
    }
  }
}

TEST_F(SettingsTest, UnreadableFileIsLoggedWithTheReadError) {
  // A folder at the file's path makes opening fail for a reason other than absence, so a log line
  // is expected.
  fs::create_directories(file());  // a folder in the file's place
  log::Capture cap;
  app::Settings s = app::loadSettings(file());
  EXPECT_TRUE(s.AutoCache);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(cap.Lines()[0],
            "settings unreadable, using defaults: open " + file().string() +
                ": not a regular file");
}

TEST_F(SettingsTest, WrittenFormReadsBack) {
  // Pins the exact text (two-space indent, no trailing newline), then checks that loading it gives
  // back an equal value.
  ASSERT_TRUE(fsutil::WriteJSONAtomic(file(), app::Settings{false}));
  std::ifstream in(file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"autoCache\": false\n}");
  EXPECT_EQ(app::loadSettings(file()), app::Settings{false});
}

}  // namespace
