#include "shell/win/page.hpp"

#include <gtest/gtest.h>

#include "shell/win/runtime.hpp"

namespace onyx::shell::win {
namespace {

TEST(PagePath, NamesOnlyThePagesOwnFiles) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"https://app.onyxplayer.invalid/index.html", "index.html"},
      {"https://app.onyxplayer.invalid/", ""},
      {"https://app.onyxplayer.invalid", ""},
      {"HTTPS://App.OnyxPlayer.Invalid/assets/app.js?v=1#top", "assets/app.js"},
      {"https://app.onyxplayer.invalid/assets/caf%C3%A9.woff2", "assets/caf\xC3\xA9.woff2"},
      {"https://app.onyxplayer.invalid//index.html", "index.html"},
      {"https://app.onyxplayer.invalid/assets%2Fapp.js", std::nullopt},
      {"https://app.onyxplayer.invalid/a%00b", std::nullopt},
      {"https://app.onyxplayer.invalid/%zz", std::nullopt},
      {"https://app.onyxplayer.invalid/%4", std::nullopt},
      {"https://app.onyxplayer.invalid:444/index.html", std::nullopt},
      {"https://app.onyxplayer.invalid.evil.example/index.html", std::nullopt},
      {"http://app.onyxplayer.invalid/index.html", std::nullopt},
      {"https://example.com/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PagePath(c.url), c.path) << c.url;
}

TEST(IsWebURL, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool web;
  };
  const Case cases[] = {
      {"https://onyxveil.com/track/abc", true},
      {"HTTP://127.0.0.1:9/track/a%20b", true},
      {"https://", false},
      {"https:///path", false},
      {"file:///C:/Windows/win.ini", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy", false},
      {"https://example.com/a b", false},
      {"https://example.com/\"x\" --flag", false},
      {"https://example.com/\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebURL(c.url), c.web) << c.url;
}

TEST(PageHeaderLines, EveryPageHeaderOnALineOfItsOwn) {
  Asset js{"assets/app.js", "text/javascript; charset=utf-8", "x"};
  std::string h = PageHeaderLines(js);
  EXPECT_TRUE(h.starts_with("Content-Type: text/javascript; charset=utf-8\r\n")) << h;
  EXPECT_NE(h.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << h;
  EXPECT_TRUE(
      h.ends_with(std::string("\r\nContent-Security-Policy: ") + kPageContentSecurityPolicy))
      << h;
}

TEST(DarkFrameAttribute, ByWindowsBuild) {
  EXPECT_EQ(DarkFrameAttribute(0), std::nullopt);  // before Windows 10
  EXPECT_EQ(DarkFrameAttribute(17762), std::nullopt);
  EXPECT_EQ(DarkFrameAttribute(17763), 19ul);
  EXPECT_EQ(DarkFrameAttribute(18984), 19ul);
  EXPECT_EQ(DarkFrameAttribute(18985), 20ul);
  EXPECT_EQ(DarkFrameAttribute(22631), 20ul);
}

TEST(RuntimeVersion, ParsesFourNumbersAndOrdersThem) {
  EXPECT_EQ(ParseRuntimeVersion("94.0.992.31"), (RuntimeVersion{94, 0, 992, 31}));
  EXPECT_EQ(ParseRuntimeVersion("120.0.2210.91"), (RuntimeVersion{120, 0, 2210, 91}));
  for (const char* bad : {"", "94", "94.0.992", "94.0.992.31.1", "94.0.992.x", "94..992.31",
                          "-94.0.992.31", " 94.0.992.31", "94.0.992.31 ", "99999999999.0.0.0"}) {
    EXPECT_EQ(ParseRuntimeVersion(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(FormatRuntimeVersion(kMinimumRuntime), "94.0.992.31");
  // Each part compares as a number: 94.0.992.31 is older than 94.0.1000.0.
  EXPECT_LT(*ParseRuntimeVersion("94.0.992.30"), kMinimumRuntime);
  EXPECT_LT(*ParseRuntimeVersion("93.9.9999.9999"), kMinimumRuntime);
  EXPECT_GE(*ParseRuntimeVersion("94.0.992.31"), kMinimumRuntime);
  EXPECT_GE(*ParseRuntimeVersion("94.0.1000.0"), kMinimumRuntime);
}

}  // namespace
}  // namespace onyx::shell::win
