/*
 * Checks the platform-independent behaviour of the path helpers. It covers how the site URL picks
 * the folder name, that dataDirs creates nothing, how the site variable is read, and what
 * setupLogging does to the log file. The logging tests work in a temporary folder and reset the
 * logger after each test.
 */
#include "app/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>

#include "core/log.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace onyx;
namespace fs = std::filesystem;

namespace {

using support::ScopedEnv;
using support::SetUserFolders;
using support::TempDir;

// Only an exact byte-for-byte match with kDefaultSiteURL keeps the plain name. A closing slash,
// another scheme, upper case, a leading space or an empty string all add "-dev".
TEST(DataDirs, OnlyTheBuiltInSiteGetsThePlainName) {
  ScopedEnv env;
  // The returned pair holds the config and cache roots that were set, as first and second.
  auto c = SetUserFolders(env, "/c", "/k");
  struct Case {
    std::string site, wantName;
  } cases[] = {
      {"https://onyxveil.com", "OnyxPlayer"},
      {"https://onyxveil.com/", "OnyxPlayer-dev"},
      {"http://onyxveil.com", "OnyxPlayer-dev"},
      {"https://ONYXVEIL.com", "OnyxPlayer-dev"},
      {" https://onyxveil.com", "OnyxPlayer-dev"},
      {"http://127.0.0.1:8080", "OnyxPlayer-dev"},
      {"", "OnyxPlayer-dev"},
  };
  for (const auto& k : cases) {
    auto dirs = app::dataDirs(k.site);
    ASSERT_TRUE(dirs.has_value());
    EXPECT_EQ(dirs->ConfigDir, c.first / k.wantName) << k.site;
    EXPECT_EQ(dirs->CacheDir, c.second / k.wantName) << k.site;
  }
}

TEST(DataDirs, NothingIsCreated) {
  TempDir tmp;
  ScopedEnv env;
  SetUserFolders(env, (tmp.Path() / "config").string(), (tmp.Path() / "cache").string());
  ASSERT_TRUE(app::dataDirs(app::kDefaultSiteURL));
  // Not even the config and cache roots are made, so the temporary folder stays empty.
  EXPECT_TRUE(fs::is_empty(tmp.Path()));
}

// The value is not trimmed, so a URL with spaces or a closing slash also counts as a non-default
// site in dataDirs.
TEST(SiteURL, EmptyVariableIsTheDefaultAndAnyOtherTextIsKeptAsItIs) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "https://onyxveil.com"},
      {"", "https://onyxveil.com"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {" https://onyxveil.com/ ", " https://onyxveil.com/ "},  // not trimmed
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("ONYX_PLAYER_SITE_URL", c.value);
    EXPECT_EQ(app::effectiveSiteURL(), c.want);
  }
}

class SetupLoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { log::ResetForTest(); }
  TempDir tmp;
  fs::path logFile() const { return tmp.Path() / "app.log"; }
};

// The whole file must be one line with a six-digit fraction after the seconds.
const std::regex kMicroLine(
    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} first line after start\n)");

TEST_F(SetupLoggingTest, SwitchesToMicroseconds) {
  app::setupLogging(tmp.Path());
  log::Line("first line after start");
  EXPECT_TRUE(std::regex_match(support::ReadFile(logFile()), kMicroLine)) << support::ReadFile(logFile());
}

// Each case writes "OLD-START" and then resizes the file to the case size, cutting it or padding
// it with zero bytes. Only the size one past kMaxLogBytes is emptied.
TEST_F(SetupLoggingTest, FiveMiBRule) {
  struct Case {
    std::uintmax_t size;
    bool emptied;
  } cases[] = {
      {app::kMaxLogBytes + 1, true},
      {app::kMaxLogBytes, false},
      {app::kMaxLogBytes - 1, false},
      {0, false},
  };
  ASSERT_EQ(app::kMaxLogBytes, 5242880u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    {
      std::ofstream out(logFile(), std::ios::binary | std::ios::trunc);
      out << "OLD-START";
    }
    fs::resize_file(logFile(), c.size);
    app::setupLogging(tmp.Path());
    log::Line("first line after start");
    // The reset is inside the loop because every case calls setupLogging again on the same file.
    log::ResetForTest();
    std::string text = support::ReadFile(logFile());
    if (c.emptied) {
      EXPECT_TRUE(std::regex_match(text, kMicroLine)) << text.substr(0, 100);
    } else {
      ASSERT_GT(text.size(), c.size);
      // At most nine bytes of the old start are compared, because size 0 leaves none of the
      // marker.
      EXPECT_EQ(text.substr(0, std::min<size_t>(c.size, 9)),
                std::string("OLD-START").substr(0, std::min<size_t>(c.size, 9)));
      // The new line must follow the old content directly, at offset size.
      EXPECT_TRUE(std::regex_match(text.substr(c.size), kMicroLine)) << text.substr(c.size);
    }
  }
}

// Only the prefix "open <path>: " is checked, because the reason text after it comes from the
// platform.
TEST_F(SetupLoggingTest, UnopenableFileIsSaidAndLoggingGoesOn) {
  fs::path notAFolder = tmp.Path() / "file";
  std::ofstream(notAFolder) << "x";
  log::Capture cap;
  app::setupLogging(notAFolder);
  log::Line("still logging");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("logging to file disabled: open " +
                                   (notAFolder / "app.log").string() + ": "))
      << lines[0];
  EXPECT_EQ(lines[1], "still logging");
}

}  // namespace
