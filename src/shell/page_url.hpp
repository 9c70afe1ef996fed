// The page's own addresses in a window, and the web addresses a window hands to the
// browser: the same rules in both windows, whatever origin each serves the page under.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace onyx::shell {

// The asset path a URL under origin ("scheme://host", no slash at the end) names:
// origin + "/assets/app.js?x" -> "assets/app.js", origin + "/" -> "". Nothing when the URL
// is not one of the page's own (another scheme, host, port or a user part; letters of the
// scheme and host compare without case) or its path is malformed (a bad escape, an escaped
// NUL or slash).
std::optional<std::string> PagePath(std::string_view origin, std::string_view url);

// True for the http and https URLs with a host that may be handed to the default browser:
// nothing in them that a system's URL handling could read as a second argument.
bool IsWebURL(std::string_view url);

}  // namespace onyx::shell
