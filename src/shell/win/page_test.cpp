/*
 * Tests the Windows page helpers and the runtime version functions: the header block is checked at
 * its first line, middle and end; the dark-frame attribute is checked on both sides of each build
 * boundary; and versions are parsed, formatted and ordered.
 */
#include "shell/win/page.hpp"

#include <gtest/gtest.h>

#include "shell/win/runtime.hpp"

namespace onyx::shell::win {
namespace {

TEST(PageHeaderLines, EveryPageHeaderOnALineOfItsOwn) {
  Asset js{"assets/app.js", "text/javascript; charset=utf-8", "x"};
  std::string h = PageHeaderLines(js);
  // Together with the ends_with check below, this pins Content-Type as the first line and the
  // policy as the last, with no CR LF after it.
  EXPECT_TRUE(h.starts_with("Content-Type: text/javascript; charset=utf-8\r\n")) << h;
  EXPECT_NE(h.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << h;
  EXPECT_TRUE(
      h.ends_with(std::string("\r\nContent-Security-Policy: ") + kPageContentSecurityPolicy))
      << h;
}

TEST(DarkFrameAttribute, ByWindowsBuild) {
  EXPECT_EQ(DarkFrameAttribute(0), std::nullopt);  // before Windows 10
  // Each boundary is checked on both sides, one build below and the build itself, so moving either
  // threshold fails a case.
  EXPECT_EQ(DarkFrameAttribute(17762), std::nullopt);
  EXPECT_EQ(DarkFrameAttribute(17763), 19ul);
  EXPECT_EQ(DarkFrameAttribute(18984), 19ul);
  EXPECT_EQ(DarkFrameAttribute(18985), 20ul);
  EXPECT_EQ(DarkFrameAttribute(22631), 20ul);
}

TEST(RuntimeVersion, ParsesFourNumbersAndOrdersThem) {
  EXPECT_EQ(ParseRuntimeVersion("94.0.992.31"), (RuntimeVersion{94, 0, 992, 31}));
  EXPECT_EQ(ParseRuntimeVersion("120.0.2210.91"), (RuntimeVersion{120, 0, 2210, 91}));
  // These cases cover empty and missing parts, a fifth part, a letter, a leading sign and
  // whitespace; the last one overflows the 32-bit part, which from_chars reports as out of range.
  for (const char* bad : {"", "94", "94.0.992", "94.0.992.31.1", "94.0.992.x", "94..992.31",
                          "-94.0.992.31", " 94.0.992.31", "94.0.992.31 ", "99999999999.0.0.0"}) {
    EXPECT_EQ(ParseRuntimeVersion(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(FormatRuntimeVersion(kMinimumRuntime), "94.0.992.31");
  // Each part compares as a number: 94.0.992.31 is older than 94.0.1000.0.
  EXPECT_LT(*ParseRuntimeVersion("94.0.992.30"), kMinimumRuntime);
  // A lower first part wins over higher later parts, because the arrays compare element by element
  // from the left.
  EXPECT_LT(*ParseRuntimeVersion("93.9.9999.9999"), kMinimumRuntime);
  EXPECT_GE(*ParseRuntimeVersion("94.0.992.31"), kMinimumRuntime);
  EXPECT_GE(*ParseRuntimeVersion("94.0.1000.0"), kMinimumRuntime);
}

}  // namespace
}  // namespace onyx::shell::win
