#include "app/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "core/log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace onyx;
namespace fs = std::filesystem;

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class Env {
 public:
  ~Env() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using support::TempDir;

TEST(DataDirs, FoldersFollowTheEnvironment) {
  using V = std::optional<std::string>;
  struct Case {
    std::string name;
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
    Env env;
    env.Set("XDG_CONFIG_HOME", c.xdgConfig);
    env.Set("XDG_CACHE_HOME", c.xdgCache);
    env.Set("HOME", c.home);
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

TEST(DataDirs, OnlyTheBuiltInSiteGetsThePlainName) {
  Env env;
  env.Set("XDG_CONFIG_HOME", "/c");
  env.Set("XDG_CACHE_HOME", "/k");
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
  for (const auto& c : cases) {
    auto dirs = app::dataDirs(c.site);
    ASSERT_TRUE(dirs.has_value());
    EXPECT_EQ(dirs->ConfigDir, fs::path("/c") / c.wantName) << c.site;
    EXPECT_EQ(dirs->CacheDir, fs::path("/k") / c.wantName) << c.site;
  }
}

TEST(DataDirs, NothingIsCreated) {
  TempDir tmp;
  Env env;
  env.Set("XDG_CONFIG_HOME", (tmp.Path() / "config").string());
  env.Set("XDG_CACHE_HOME", (tmp.Path() / "cache").string());
  ASSERT_TRUE(app::dataDirs(app::kDefaultSiteURL));
  EXPECT_TRUE(fs::is_empty(tmp.Path()));
}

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
    Env env;
    env.Set("ONYX_PLAYER_SITE_URL", c.value);
    EXPECT_EQ(app::effectiveSiteURL(), c.want);
  }
}

class SetupLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }
  void TearDown() override { log::ResetForTest(); }
  TempDir tmp;
  fs::path logFile() const { return tmp.Path() / "app.log"; }
};

const std::regex kMicroLine(
    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} first line after start\n)");

TEST_F(SetupLoggingTest, CreatesTheFile0644AndSwitchesToMicroseconds) {
  app::setupLogging(tmp.Path());
  log::Line("first line after start");
  struct stat st {};
  ASSERT_EQ(::stat(logFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(std::regex_match(support::ReadFile(logFile()), kMicroLine)) << support::ReadFile(logFile());
}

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
    log::ResetForTest();
    std::string text = support::ReadFile(logFile());
    if (c.emptied) {
      EXPECT_TRUE(std::regex_match(text, kMicroLine)) << text.substr(0, 100);
    } else {
      ASSERT_GT(text.size(), c.size);
      EXPECT_EQ(text.substr(0, std::min<size_t>(c.size, 9)),
                std::string("OLD-START").substr(0, std::min<size_t>(c.size, 9)));
      EXPECT_TRUE(std::regex_match(text.substr(c.size), kMicroLine)) << text.substr(c.size);
    }
  }
}

TEST_F(SetupLoggingTest, UnopenableFileLeavesStandardErrorInThePlainFormat) {
  fs::path notAFolder = tmp.Path() / "file";
  std::ofstream(notAFolder) << "x";
  // Standard error goes to a file for the test.
  fs::path errFile = tmp.Path() / "stderr";
  int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  int saved = ::dup(2);
  ::dup2(fd, 2);
  log::Capture cap;
  app::setupLogging(notAFolder);
  log::Line("still plain");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "logging to file disabled: open " + (notAFolder / "app.log").string() +
                          ": Not a directory");
  std::string err = support::ReadFile(errFile);
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logging to file disabled: )")))
      << err;
  EXPECT_TRUE(
      std::regex_search(err, std::regex(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} still plain\n$)")))
      << err;
}

}  // namespace
