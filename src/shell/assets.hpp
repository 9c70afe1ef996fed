// The page files (frontend/dist), embedded into the binary at build time so the
// installed program needs nothing beside it.
#pragma once

#include <span>
#include <string_view>

namespace onyx::shell {

struct Asset {
  std::string_view path;         // relative to the page root, e.g. "index.html", "assets/app.js"
  std::string_view contentType;  // e.g. "text/html; charset=utf-8"
  std::string_view data;
};

// The asset at path (no leading slash); "" or a folder path gives index.html. nullptr if none.
const Asset* FindAsset(std::string_view path);

// Every embedded asset, in path order.
std::span<const Asset> AllAssets();

}  // namespace onyx::shell
