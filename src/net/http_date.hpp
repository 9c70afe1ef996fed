// HTTP-date (RFC 9110 section 5.6.7): written as IMF-fixdate, read in all three forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace onyx::net {

// "Sun, 06 Nov 1994 08:49:37 GMT" for a Unix time in seconds.
std::string FormatHTTPDate(std::int64_t unixSeconds);

// Unix seconds of an IMF-fixdate, an obsolete RFC 850 date or an asctime date; none for
// anything else (a list of dates included). Two-digit years are read as the most recent
// matching year that is not more than 50 years ahead of now.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

}  // namespace onyx::net
