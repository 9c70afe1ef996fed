#include "shell/win/page.hpp"

#include <algorithm>
#include <cctype>

namespace onyx::shell::win {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PagePath(std::string_view url) {
  std::string_view origin = kPageOrigin;
  if (!StartsWithNoCase(url, origin)) return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  // The host must end here: no port, no longer host name, no user part.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    if (i + 2 >= rest.size()) return std::nullopt;
    int hi = HexValue(rest[i + 1]), lo = HexValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0' || c == '/') return std::nullopt;
    path += c;
    i += 2;
  }
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

bool IsWebURL(std::string_view url) {
  std::string_view rest;
  if (StartsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else if (StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  // Nothing the system's URL handling could read as a second argument or a command.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '"'; })) {
    return false;
  }
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

std::string PageHeaders(const Asset& asset) {
  std::string headers = "Content-Type: " + std::string(asset.contentType) +
                        "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff";
  if (asset.contentType.starts_with("text/html")) {
    headers += "\r\nContent-Security-Policy: ";
    headers += kPageContentSecurityPolicy;
  }
  return headers;
}

std::optional<unsigned long> DarkFrameAttribute(unsigned long build) {
  if (build < 17763) return std::nullopt;
  return build >= 18985 ? 20ul : 19ul;
}

}  // namespace onyx::shell::win
