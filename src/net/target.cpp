/*
 * Splits an HTTP request-target into path, raw query and authority, and checks Host header values
 * against an allowed character set. ParseTarget accepts "*" as is. For an absolute form it reads
 * the scheme, requires "://" and a case-insensitive http or https scheme, and takes the authority
 * up to the first "/" or "?". Both forms then split off the query at the first "?" and
 * percent-decode the path.
 */
#include "net/target.hpp"

#include "core/text.hpp"

namespace onyx::net {

namespace {

// A scheme starts with a letter, and later characters may also be digits, "+", "-" or ".".
bool SchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

core::Result<Target> ParseTarget(std::string_view t) {
  Target out;
  if (t == "*") {
    out.Path = "*";
    return out;
  }
  std::string_view rest = t;
  if (!t.starts_with('/')) {
    size_t i = 0;
    while (i < t.size() && SchemeChar(t[i], i == 0)) ++i;
    auto scheme = t.substr(0, i);
    if (i == 0 || t.substr(i, 3) != "://" ||
        !(core::EqualFoldASCII(scheme, "http") || core::EqualFoldASCII(scheme, "https"))) {
      return core::Fail(core::Errorf("invalid request-target {}", core::Quote(t)));
    }
    rest = t.substr(i + 3);
    size_t end = rest.find_first_of("/?");
    out.Authority = std::string(rest.substr(0, end));
    if (out.Authority.empty())
      return core::Fail(core::Errorf("invalid request-target {}", core::Quote(t)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto q = rest.find('?');
  auto rawPath = rest.substr(0, q);
  // A trailing "?" gives an empty RawQuery, the same as having no query.
  if (q != std::string_view::npos) out.RawQuery = std::string(rest.substr(q + 1));
  auto path = core::PercentDecode(rawPath);
  if (!path) return core::Fail(path.error());
  out.Path = std::move(*path);
  return out;
}

// An empty value passes. Any byte outside letters, digits and the listed punctuation fails, for
// example a space, "/" or "@".
bool ValidHostHeader(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case '-':
        case '.':
        case ':':
        case ';':
        case '=':
        case '[':
        case ']':
        case '_':
        case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace onyx::net
