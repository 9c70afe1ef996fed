// The page's own origin. The embedded files are served under a custom scheme rather than a
// loopback HTTP origin: nothing listens on a port that other local programs could reach,
// and the origin (and with it the page's local storage) stays the same from run to run,
// where a loopback origin would change with every new port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/page_url.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace onyx::shell::gtk {

inline constexpr const char* kPageScheme = "onyx";
inline constexpr const char* kPageStartURL = "onyx://app/index.html";

inline constexpr const char* kPageOrigin = "onyx://app";

// The asset path a page URL names ("onyx://app/assets/app.js?x" -> "assets/app.js"); see
// shell/page_url.hpp.
inline std::optional<std::string> PagePath(std::string_view uri) {
  return shell::PagePath(kPageOrigin, uri);
}
using shell::IsWebURL;

// Answers one request of the page scheme from the assets, with PageHeaders; unknown files
// get an error.
void ServePageRequest(WebKitURISchemeRequest* request, const AssetLookup& lookup);

}  // namespace onyx::shell::gtk
