/*
 * Joins an asset's page headers into the single header block WebView2 takes, and maps a Windows
 * build to its dark-frame attribute.
 */
#include "shell/win/page.hpp"

namespace onyx::shell::win {

std::string PageHeaderLines(const Asset& asset) {
  std::string lines;
  for (auto [name, value] : PageHeaders(asset)) {
    // The separator goes only between entries, so two headers give "A: x\r\nB: y" with no trailing
    // CR LF.
    if (!lines.empty()) lines += "\r\n";
    lines.append(name).append(": ").append(value);
  }
  return lines;
}

std::optional<unsigned long> DarkFrameAttribute(unsigned long build) {
  if (build < 17763) return std::nullopt;
  return build >= 18985 ? 20ul : 19ul;
}

}  // namespace onyx::shell::win
