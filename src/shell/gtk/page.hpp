// The page's own origin. The embedded files are served under a custom scheme rather than a
// loopback HTTP origin: nothing listens on a port that other local programs could reach,
// and the origin (and with it the page's local storage) stays the same from run to run,
// where a loopback origin would change with every new port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace onyx::shell::gtk {

inline constexpr const char* kPageScheme = "onyx";
inline constexpr const char* kPageStartURL = "onyx://app/index.html";

// The asset path a page URL names ("onyx://app/assets/app.js?x" -> "assets/app.js",
// "onyx://app/" -> ""), or nothing when the URL is not one of the page's own.
std::optional<std::string> PagePath(std::string_view uri);

// True for the http and https URLs that may be handed to the desktop's browser.
bool IsWebURL(std::string_view uri);

// Answers one request of the page scheme from the assets, with PageHeaders; unknown files
// get an error.
void ServePageRequest(WebKitURISchemeRequest* request, const AssetLookup& lookup);

}  // namespace onyx::shell::gtk
