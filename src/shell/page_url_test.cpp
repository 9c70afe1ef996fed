#include "shell/page_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace onyx::shell {
namespace {

// Both windows' origins: a custom scheme (Linux) and an https host that exists nowhere.
constexpr std::string_view kOrigins[] = {"onyx://app", "https://app.onyxplayer.invalid"};

TEST(PagePath, NamesOnlyThePagesOwnFiles) {
  // What follows either origin, and the file it names.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/index.html", "index.html"},
      {"/", ""},
      {"", ""},
      {"/assets/app.js?v=2#top", "assets/app.js"},
      {"/assets/sora%20bold.woff2", "assets/sora bold.woff2"},
      {"/assets/caf%C3%A9.woff2", "assets/caf\xC3\xA9.woff2"},
      {"//index.html", "index.html"},
      {"/a%2Fb", std::nullopt},  // an escaped slash names no file
      {"/assets%2Fapp.js", std::nullopt},
      {"/a%00b", std::nullopt},  // nor does an escaped NUL
      {"/a%zzb", std::nullopt},  // malformed escapes
      {"/%4", std::nullopt},
      {":8080/index.html", std::nullopt},          // a port
      {".evil.example/index.html", std::nullopt},  // a longer host
  };
  for (auto origin : kOrigins) {
    for (const auto& [rest, path] : cases) {
      std::string url = std::string(origin) + std::string(rest);
      EXPECT_EQ(PagePath(origin, url), path) << url;
    }
  }
  // Scheme and host compare without case; other origins, and what is no URL, name nothing.
  EXPECT_EQ(PagePath(kOrigins[0], "ONYX://APP/assets/app.js"), "assets/app.js");
  EXPECT_EQ(PagePath(kOrigins[1], "HTTPS://App.OnyxPlayer.Invalid/a.js?v=1#top"), "a.js");
  for (std::string_view other :
       {"onyx://other/index.html", "onyx://user@app/index.html", "http://app/index.html",
        "http://127.0.0.1:4000/tok/audio/x", "about:blank", "", "not a uri",
        "http://app.onyxplayer.invalid/index.html", "https://example.com/index.html"}) {
    for (auto origin : kOrigins) EXPECT_EQ(PagePath(origin, other), std::nullopt) << other;
  }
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
