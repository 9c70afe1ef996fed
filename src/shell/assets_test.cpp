/*
 * Checks that a document and a script get the same five headers, with only Content-Type taken from
 * the asset.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shell/assets.hpp"

using namespace onyx::shell;

namespace {

// Every shell sends these with every page file, documents and scripts alike.
TEST(PageHeaders, SameForEveryFile) {
  for (Asset a : {Asset{"index.html", "text/html; charset=utf-8", "<html>"},
                  Asset{"assets/app.js", "text/javascript; charset=utf-8", "x"}}) {
    std::map<std::string, std::string> got;
    // Collected into a map so the check ignores the order of the headers.
    for (auto [name, value] : PageHeaders(a)) got.emplace(name, value);
    const std::map<std::string, std::string> want = {
        {"Content-Type", std::string(a.contentType)},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy", kPageContentSecurityPolicy},
    };
    EXPECT_EQ(got, want) << a.path;
  }
}

}  // namespace
