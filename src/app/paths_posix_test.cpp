// The XDG folders, and the log file's mode and standard error, as POSIX systems have them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>

#include "app/paths.hpp"
#include "core/log.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace onyx;
namespace fs = std::filesystem;

namespace {

using support::ScopedEnv;
using support::TempDir;

// Table test of dataDirs on POSIX. Each case sets or unsets the three variables and expects either
// both folders or the exact error text. An XDG variable wins only when it starts with '/'. The
// config folder is resolved before the cache folder, so "cache folder missing" reports
// XDG_CACHE_HOME even though its config folder was found.
TEST(DataDirs, FoldersFollowTheEnvironment) {
  using V = std::optional<std::string>;
  struct Case {
    std::string name;
    // std::nullopt unsets a variable while "" sets it empty; the two are tested as separate cases.
    V xdgConfig, xdgCache, home;
    std::string wantConfig, wantCache, wantErr;
  } cases[] = {
      {"XDG variables", "/x/config", "/x/cache", "/home/u", "/x/config/OnyxPlayer",
       "/x/cache/OnyxPlayer", ""},
      {"HOME only", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/OnyxPlayer",
       "/home/u/.cache/OnyxPlayer", ""},
      {"empty XDG variables count as unset", "", "", "/home/u", "/home/u/.config/OnyxPlayer",
       "/home/u/.cache/OnyxPlayer", ""},
      {"relative XDG variables are ignored", "rel/config", "rel/cache", "/home/u",
       "/home/u/.config/OnyxPlayer", "/home/u/.cache/OnyxPlayer", ""},
      {"one XDG variable", "/x/config", std::nullopt, "/home/u", "/x/config/OnyxPlayer",
       "/home/u/.cache/OnyxPlayer", ""},
      {"XDG variables without HOME", "/x/config", "/x/cache", std::nullopt, "/x/config/OnyxPlayer",
       "/x/cache/OnyxPlayer", ""},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "", "",
       "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"empty HOME", std::nullopt, std::nullopt, "", "", "",
       "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"cache folder missing", "/x/config", std::nullopt, std::nullopt, "", "",
       "neither $XDG_CACHE_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.xdgConfig);
    env.Set("XDG_CACHE_HOME", c.xdgCache);
    env.Set("HOME", c.home);
    // The default site URL keeps the folder name plain "OnyxPlayer", with no "-dev" suffix.
    auto dirs = app::dataDirs(app::kDefaultSiteURL);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(dirs.has_value()) << dirs.error().Message();
      EXPECT_EQ(dirs->ConfigDir, c.wantConfig);
      EXPECT_EQ(dirs->CacheDir, c.wantCache);
    } else {
      ASSERT_FALSE(dirs.has_value());
      EXPECT_EQ(dirs.error().Message(), c.wantErr);
    }
  }
}

class SetupLoggingPosixTest : public ::testing::Test {
 protected:
  // A umask of 022 makes a file created with mode 0644 keep exactly 0644, so the mode check does
  // not depend on the runner's umask.
  void SetUp() override { ::umask(022); }
  // setupLogging turns file logging on, so the logger is reset after each test.
  void TearDown() override { log::ResetForTest(); }
  TempDir tmp;
  fs::path logFile() const { return tmp.Path() / "app.log"; }
};

TEST_F(SetupLoggingPosixTest, CreatesTheFile0644) {
  app::setupLogging(tmp.Path());
  log::Line("first line after start");
  struct stat st {};
  ASSERT_EQ(::stat(logFile().c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits of st_mode are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SetupLoggingPosixTest, UnopenableFileLeavesStandardErrorInThePlainFormat) {
  // A regular file stands where the folder should be, so opening "file/app.log" fails with "Not a
  // directory".
  fs::path notAFolder = tmp.Path() / "file";
  std::ofstream(notAFolder) << "x";
  // Standard error goes to a file for the test.
  fs::path errFile = tmp.Path() / "stderr";
  int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Descriptor 2 is saved with dup and restored afterwards, so only what is logged in between
  // reaches errFile.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  log::Capture cap;
  app::setupLogging(notAFolder);
  log::Line("still plain");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  auto lines = cap.Lines();
  // Two lines are expected: the disable notice and "still plain".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "logging to file disabled: open " + (notAFolder / "app.log").string() +
                          ": Not a directory");
  std::string err = support::ReadFile(errFile);
  // Standard error keeps the plain date-and-seconds prefix with no fraction, which shows a failed
  // setup did not switch the line format.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logging to file disabled: )")))
      << err;
  EXPECT_TRUE(
      std::regex_search(err, std::regex(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} still plain\n$)")))
      << err;
}

}  // namespace
