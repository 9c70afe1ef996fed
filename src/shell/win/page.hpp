// The page's own origin in the Windows window: one fixed https host that exists nowhere,
// whose every request the window answers from the embedded files (WebResourceRequested).
// The origin, and with it the page's local storage, stays the same from run to run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/page_url.hpp"

namespace onyx::shell::win {

inline constexpr const char* kPageOrigin = "https://app.onyxplayer.invalid";
inline constexpr const char* kPageStartURL = "https://app.onyxplayer.invalid/index.html";
// The filter the web view is given: every request to the page's host.
inline constexpr const wchar_t* kPageFilter = L"https://app.onyxplayer.invalid/*";

// The asset path a page URL names ("https://app.onyxplayer.invalid/assets/app.js?x" ->
// "assets/app.js"); see shell/page_url.hpp.
inline std::optional<std::string> PagePath(std::string_view url) {
  return shell::PagePath(kPageOrigin, url);
}
using shell::IsWebURL;

// An asset's PageHeaders as WebView2 takes them: "Name: value" lines joined by CR LF.
std::string PageHeaderLines(const Asset& asset);

// Which DWM attribute asks for a dark title bar and frame on this Windows build (immersive
// dark mode: 20 from build 18985, 19 from 17763 before that), or nothing before 17763,
// where the system has none and the frame is left as it is.
std::optional<unsigned long> DarkFrameAttribute(unsigned long build);

}  // namespace onyx::shell::win
