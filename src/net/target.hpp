// Reading a request-target (RFC 9112 section 3.2) into its path, query and authority.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace onyx::net {

struct Target {
  std::string Path;       // percent-decoded ("%2F" becomes "/"), query and fragment-free
  std::string RawQuery;   // after the first "?", as sent
  std::string Authority;  // of an absolute-form target ("http://host:port/..."), else empty
};

// Accepts the origin form ("/p?q"), the absolute form with an http or https scheme, and
// "*". Anything else, and a malformed percent escape, is an error.
core::Result<Target> ParseTarget(std::string_view target);

// Whether a Host header value holds only the characters a host and port may have.
bool ValidHostHeader(std::string_view host);

}  // namespace onyx::net
