#include "shell/page_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace onyx::shell {
namespace {

// Both windows' origins: a custom scheme (Linux) and an https host that exists nowhere.
TEST(PagePath, NamesOnlyThePagesOwnFiles) {
  struct Case {
    const char* origin;
    const char* url;
    std::optional<std::string> path;
  };
  constexpr const char* kGtk = "onyx://app";
  constexpr const char* kWin = "https://app.onyxplayer.invalid";
  const Case cases[] = {
      {kGtk, "onyx://app/index.html", "index.html"},
      {kGtk, "onyx://app/", ""},
      {kGtk, "onyx://app", ""},
      {kGtk, "ONYX://APP/assets/app.js", "assets/app.js"},
      {kGtk, "onyx://app/assets/app.js?v=2#top", "assets/app.js"},
      {kGtk, "onyx://app/assets/sora%20bold.woff2", "assets/sora bold.woff2"},
      {kGtk, "onyx://app//index.html", "index.html"},
      {kGtk, "onyx://app/a%2Fb", std::nullopt},  // an escaped slash names no file
      {kGtk, "onyx://app/a%00b", std::nullopt},  // nor does an escaped NUL
      {kGtk, "onyx://app/a%zzb", std::nullopt},  // malformed escape
      {kGtk, "onyx://other/index.html", std::nullopt},
      {kGtk, "onyx://app:8080/index.html", std::nullopt},
      {kGtk, "onyx://user@app/index.html", std::nullopt},
      {kGtk, "http://app/index.html", std::nullopt},
      {kGtk, "http://127.0.0.1:4000/tok/audio/x", std::nullopt},
      {kGtk, "about:blank", std::nullopt},
      {kGtk, "", std::nullopt},
      {kGtk, "not a uri", std::nullopt},
      {kWin, "https://app.onyxplayer.invalid/index.html", "index.html"},
      {kWin, "https://app.onyxplayer.invalid/", ""},
      {kWin, "https://app.onyxplayer.invalid", ""},
      {kWin, "HTTPS://App.OnyxPlayer.Invalid/assets/app.js?v=1#top", "assets/app.js"},
      {kWin, "https://app.onyxplayer.invalid/assets/caf%C3%A9.woff2", "assets/caf\xC3\xA9.woff2"},
      {kWin, "https://app.onyxplayer.invalid//index.html", "index.html"},
      {kWin, "https://app.onyxplayer.invalid/assets%2Fapp.js", std::nullopt},
      {kWin, "https://app.onyxplayer.invalid/a%00b", std::nullopt},
      {kWin, "https://app.onyxplayer.invalid/%zz", std::nullopt},
      {kWin, "https://app.onyxplayer.invalid/%4", std::nullopt},
      {kWin, "https://app.onyxplayer.invalid:444/index.html", std::nullopt},
      {kWin, "https://app.onyxplayer.invalid.evil.example/index.html", std::nullopt},
      {kWin, "http://app.onyxplayer.invalid/index.html", std::nullopt},
      {kWin, "https://example.com/index.html", std::nullopt},
      {kWin, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PagePath(c.origin, c.url), c.path) << c.url;
}

TEST(IsWebURL, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool web;
  };
  const Case cases[] = {
      {"https://onyxveil.com/track/a%20b%2Fc", true},
      {"http://127.0.0.1:8080/track/x", true},
      {"HTTPS://onyxveil.com/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"onyx://app/index.html", false},
      {"mailto:someone@example.org", false},
      {"https:///no-host", false},
      {"smb://host/share", false},
      {"", false},
      {"/track/relative", false},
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

}  // namespace
}  // namespace onyx::shell
