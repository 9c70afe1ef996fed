// The page files (frontend/dist), embedded into the binary at build time so the
// installed program needs nothing beside it.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string_view>

namespace onyx::shell {

// Sent with every page answer, in the window and in the browser alike: only the page's
// own scripts run, and media, images and calls reach nothing but the loopback servers.
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: http://127.0.0.1:*; media-src 'self' blob: http://127.0.0.1:*; "
    "font-src 'self' data:; connect-src 'self' http://127.0.0.1:*; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

struct Asset {
  std::string_view path;         // relative to the page root, e.g. "index.html", "assets/app.js"
  std::string_view contentType;  // e.g. "text/html; charset=utf-8"
  std::string_view data;
};

// The headers of every page file, whichever shell serves it: its type; no copy kept, since
// a new build brings new files; no type sniffing; no referrer, since the browser bridge's
// address holds its token; and the content security policy above.
struct Header {
  std::string_view Name, Value;
};
std::array<Header, 5> PageHeaders(const Asset& asset);

// The asset at path (no leading slash); "" or a folder path gives index.html. nullptr if none.
const Asset* FindAsset(std::string_view path);

// Every embedded asset, in path order.
std::span<const Asset> AllAssets();

// Where a window finds the page's files: FindAsset, or a stand-in in tests.
using AssetLookup = std::function<const Asset*(std::string_view path)>;

}  // namespace onyx::shell
