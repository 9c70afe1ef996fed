// The application-data folders as Windows names them.
#include <gtest/gtest.h>

#include <optional>

#include "app/paths.hpp"
#include "tests/support/env.hpp"

using namespace onyx;

namespace {

// Table test of dataDirs on Windows, where config comes from AppData and cache from LocalAppData.
// With both missing, the error names AppData because the config folder is looked up first.
TEST(DataDirs, FoldersFollowAppDataAndLocalAppData) {
  using V = std::optional<std::string>;
  struct Case {
    std::string name;
    V appData, localAppData;
    std::string wantConfig, wantCache, wantErr;
  } cases[] = {
      {"both", R"(C:\Users\u\AppData\Roaming)", R"(C:\Users\u\AppData\Local)",
       R"(C:\Users\u\AppData\Roaming\OnyxPlayer)", R"(C:\Users\u\AppData\Local\OnyxPlayer)", ""},
      {"non-ASCII user name", "C:\\Users\\J\xc3\xbcrgen\\AppData\\Roaming",
       "C:\\Users\\J\xc3\xbcrgen\\AppData\\Local",
       "C:\\Users\\J\xc3\xbcrgen\\AppData\\Roaming\\OnyxPlayer",
       "C:\\Users\\J\xc3\xbcrgen\\AppData\\Local\\OnyxPlayer", ""},
      {"no AppData", std::nullopt, R"(C:\l)", "", "", "%AppData% is not defined"},
      {"no LocalAppData", R"(C:\r)", std::nullopt, "", "", "%LocalAppData% is not defined"},
      {"neither", std::nullopt, std::nullopt, "", "", "%AppData% is not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedEnv env;
    // Upper-case names are set while the code reads "AppData" and "LocalAppData"; Windows
    // environment names ignore case, so they are the same variables.
    env.Set("APPDATA", c.appData);
    env.Set("LOCALAPPDATA", c.localAppData);
    auto dirs = app::dataDirs(app::kDefaultSiteURL);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(dirs.has_value()) << dirs.error().Message();
      // Comparing UTF-8 strings checks that the non-ASCII user name survives the wide-character
      // lookup unchanged.
      EXPECT_EQ(dirs->ConfigDir.u8string(), std::u8string(c.wantConfig.begin(), c.wantConfig.end()));
      EXPECT_EQ(dirs->CacheDir.u8string(), std::u8string(c.wantCache.begin(), c.wantCache.end()));
    } else {
      ASSERT_FALSE(dirs.has_value());
      EXPECT_EQ(dirs.error().Message(), c.wantErr);
    }
  }
}

}  // namespace
