#include "api/proxy.hpp"

#include "api/exchange.hpp"
#include "core/text.hpp"

namespace onyx::api {

using detail::TrimSpace;

bool NoProxyMatches(std::string_view list, std::string_view hostName) {
  std::string host = core::AsciiLower(hostName);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  size_t from = 0;
  while (from <= list.size()) {
    size_t comma = list.find(',', from);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = core::AsciiLower(TrimSpace(list.substr(from, comma - from)));
    from = comma + 1;
    if (entry == "*") return true;
    while (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                          host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

core::Result<EnvProxy> ParseEnvProxy(std::string_view value) {
  std::string_view rest = TrimSpace(value);
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    std::string scheme = core::AsciiLower(rest.substr(0, p));
    if (scheme != "http")
      return core::Fail(core::Errorf("unsupported proxy scheme {}", core::Quote(scheme)));
    rest.remove_prefix(p + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  EnvProxy out;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = cred.find(':');
    auto decode = [](std::string_view s) {
      return core::PercentDecode(s).value_or(std::string(s));
    };
    out.User = decode(cred.substr(0, colon));
    if (colon != std::string_view::npos) out.Password = decode(cred.substr(colon + 1));
  }
  if (rest.empty()) return core::Fail(core::Error("the proxy has no host"));
  const size_t colon = rest.rfind(':');
  const size_t bracket = rest.rfind(']');
  const bool hasPort =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  out.Server = std::string(rest);
  if (!hasPort) out.Server += ":1080";
  return out;
}

}  // namespace onyx::api
