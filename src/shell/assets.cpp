/*
 * Finds the embedded page files, which the build supplies as a table and a count, and builds the
 * fixed headers sent with each. FindAsset strips leading slashes, turns an empty or folder path
 * into its index.html, then binary-searches the table, so the table must be sorted by path.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <string>

namespace onyx::shell::generated {
extern const Asset kAssets[];
extern const unsigned long kAssetCount;
}  // namespace onyx::shell::generated

namespace onyx::shell {

std::array<Header, 5> PageHeaders(const Asset& asset) {
  return {{{"Content-Type", asset.contentType},
           {"Cache-Control", "no-store"},
           {"X-Content-Type-Options", "nosniff"},
           {"Referrer-Policy", "no-referrer"},
           {"Content-Security-Policy", kPageContentSecurityPolicy}}};
}

std::span<const Asset> AllAssets() { return {generated::kAssets, generated::kAssetCount}; }

const Asset* FindAsset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty() || path.back() == '/') {
    // thread_local keeps concurrent callers from overwriting each other's name, and the string
    // outlives the branch that path now points into; for example "docs/" becomes
    // "docs/index.html".
    static thread_local std::string withIndex;
    withIndex = std::string(path) + "index.html";
    path = withIndex;
  }
  auto all = AllAssets();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound finds the first path not below the one asked for, so only an exact match counts.
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace onyx::shell
