// Small HTTP pieces of the demo site that need no network: content coding,
// query strings. Kept apart from the server so they can be tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace onyx::demo {

// Whether an Accept-Encoding value admits gzip (explicitly or through "*", q > 0).
bool AcceptsGzip(std::string_view acceptEncoding);

// gzip of data (RFC 1952).
core::Result<std::string> Gzip(std::string_view data);

// The value of the first parameter named key in a query string (without "?"), decoded;
// "+" counts as a blank there. std::nullopt when absent; a broken escape also gives nullopt.
std::optional<std::string> QueryParam(std::string_view query, std::string_view key);

// A positive decimal number without sign, blanks or leading "+", at most max.
std::optional<std::int64_t> ParsePositive(std::string_view s, std::int64_t max);

// Text safe inside HTML element content and attribute values.
std::string HtmlEscape(std::string_view s);

}  // namespace onyx::demo
