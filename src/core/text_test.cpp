/*
 * Unit tests for the text helpers and for UTF-8 decoding, each walking a table of inputs and
 * expected outputs, so a new case is one more row. Quote, PercentDecode, DecodeRune and
 * ConstantTimeEqual are checked case by case. RandomU32 is checked only for draws that differ, and
 * the folding helpers for leaving non-ASCII bytes alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "core/text.hpp"
#include "core/utf8.hpp"

using namespace onyx;

namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x7f", R"("\x7f")"},
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space
      {"\xE3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space (format)
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark (format)
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // supplementary private use
      {"\xCD\xB8", R"("\u0378")"},              // unassigned
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"e\xCC\x81", "\"e\xCC\x81\""},                // combining mark stays
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji stays
      {"\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\""},
      {"\xC3", R"("\xc3")"},                  // truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate: bytes
      {"\a\b\f\v\r", R"("\a\b\f\v\r")"},
      {std::string("\0", 1), R"("\x00")"},
  };
  // The wanted text is streamed as the failure message, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(core::Quote(c.in), c.want) << c.want;
}

TEST(Random, U32DrawsDiffer) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(core::RandomU32());
  EXPECT_GT(seen.size(), 60u);  // 64 draws of 32 bits practically never collide
}

// Both helpers touch ASCII letters only: the two-byte sequences for ä and Ä stay unequal, and
// AsciiLower leaves Ä's bytes as they are.
TEST(Fold, ASCIIOnly) {
  EXPECT_TRUE(core::EqualFoldASCII("autoCache", "AUTOCACHE"));
  EXPECT_FALSE(core::EqualFoldASCII("autoCache", "autoCach"));
  EXPECT_FALSE(core::EqualFoldASCII("\xC3\xA4", "\xC3\x84"));  // ä / Ä: not ASCII
  EXPECT_EQ(core::AsciiLower("MiXeD-123 \xC3\x84"), "mixed-123 \xC3\x84");
}

// A malformed escape must fail, and its message must begin with the fixed prefix followed by the
// quoted input.
TEST(PercentDecode, UndoesEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;  // nothing: an error
  } cases[] = {
      {"%C3%BCber uns/teil%202",
       "\xC3\xBC"
       "ber uns/teil 2"},
      {"a+b", "a+b"},  // a path's "+" is a plus
      {"%2f%2F", "//"},
      {"%00", std::string("\0", 1)},
      {"", ""},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = core::PercentDecode(c.in);
    if (!c.want) {
      ASSERT_FALSE(got) << c.in;
      // rfind from position 0 can only match at the start, so this checks a prefix.
      EXPECT_EQ(got.error().Message().rfind("invalid URL escape \"%", 0), 0u) << c.in;
    } else {
      // The streamed error is read only when the assertion fails, that is, only when got holds an
      // error.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
  EXPECT_EQ(core::HexValue('0'), 0);
  EXPECT_EQ(core::HexValue('f'), 15);
  EXPECT_EQ(core::HexValue('F'), 15);
  EXPECT_EQ(core::HexValue('g'), -1);
}

TEST(DecodeRune, CodePointsAndInvalidSequences) {
  struct Case {
    std::string in;
    std::int32_t value;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA4", 0xE4, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC0\xAF", -1, 1},          // overlong
      {"\xE0\x80\xAF", -1, 1},      // overlong
      {"\xED\xA0\x80", -1, 1},      // surrogate
      {"\xF4\x90\x80\x80", -1, 1},  // above U+10FFFF
      {"\xC3", -1, 1},              // cut short
      {"\x80", -1, 1},              // a stray continuation byte
  };
  for (const auto& c : cases) {
    // Every case is one sequence decoded from offset 0, so the rune's validity decides whether the
    // whole string is valid.
    auto r = core::DecodeRune(c.in, 0);
    EXPECT_EQ(r.Value, c.value) << core::Quote(c.in);
    EXPECT_EQ(r.Size, c.size) << core::Quote(c.in);
    EXPECT_EQ(core::ValidUTF8(c.in), c.value >= 0) << core::Quote(c.in);
  }
}

}  // namespace

TEST(ConstantTimeEqual, EqualOnlyForTheSameBytes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"0123abcd", "0123abcd", true},
      {"0123abcd", "0123abce", false},  // last byte differs
      {"0123abcd", "1123abcd", false},  // first byte differs
      {"0123abcd", "0123abc", false},   // a prefix
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  // Each pair is compared in both orders, so a difference in length or in any byte (first, last,
  // or after an embedded NUL) must give false either way.
  for (const auto& c : cases) {
    EXPECT_EQ(core::ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(core::ConstantTimeEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}
