// Proxies from the environment, read as libcurl reads them, for a transport that reads
// them itself (WinHTTP's). Portable, so the rules are tested on every platform.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace onyx::api {

// Whether NO_PROXY's comma-separated list names host: "*", the host itself, or a domain
// it is in (".example.com" and "example.com" alike). Letters compare without case; an
// IPv6 address may come with or without its brackets.
bool NoProxyMatches(std::string_view list, std::string_view host);

// An HTTP_PROXY / HTTPS_PROXY value: "[http://][user[:password]@]host[:port][/...]".
// Server is "host:port", with libcurl's default port 1080 when none is given; user and
// password are percent-decoded (a "%" that starts no escape is kept, as libcurl keeps it).
// Another scheme than http, or no host, is an error.
struct EnvProxy {
  std::string Server;
  std::string User, Password;
};
core::Result<EnvProxy> ParseEnvProxy(std::string_view value);

}  // namespace onyx::api
