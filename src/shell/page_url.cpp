#include "shell/page_url.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace onyx::shell {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::optional<std::string> PagePath(std::string_view origin, std::string_view url) {
  if (!StartsWithNoCase(url, origin)) return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  // The host must end here: no port, no longer host name, no user part.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  // An escaped NUL or slash names no file: each segment is decoded on its own and must
  // not hold one.
  std::string path;
  for (size_t from = 0; from <= rest.size();) {
    size_t slash = std::min(rest.find('/', from), rest.size());
    auto segment = core::PercentDecode(rest.substr(from, slash - from));
    if (!segment || segment->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return std::nullopt;
    }
    path += *segment;
    if (slash < rest.size()) path += '/';
    from = slash + 1;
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

}  // namespace onyx::shell
