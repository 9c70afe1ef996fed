/*
 * Tests Time's parsing, formatting, ordering and construction against fixed RFC 3339 strings and
 * their Unix seconds. Parse cases check that the seconds are UTC while the offset is kept. Format
 * cases parse an input and compare one formatter's output. The remaining tests pin the zero
 * instant, equality that ignores the offset, nanosecond normalisation and Now.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/time.hpp"

using namespace onyx;

namespace {

// The 2025 rows write one instant in four offsets, so each must give the same Unix seconds and
// differ only in the offset kept.
TEST(Time, ParseAcceptsAnyOffsetAndKeepsIt) {
  struct Case {
    std::string in;
    std::int64_t unix;
    std::int32_t nanos;
    std::int32_t offset;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2025-03-14T21:07:42Z", 1741986462, 0, 0},
      {"2025-03-14T22:07:42+01:00", 1741986462, 0, 3600},
      {"2025-03-14T15:37:42-05:30", 1741986462, 0, -19800},
      {"2025-03-14T21:07:42.5Z", 1741986462, 500000000, 0},
      {"2025-03-14T21:07:42.123456789Z", 1741986462, 123456789, 0},
      {"2025-03-14T21:07:42.1234567891234Z", 1741986462, 123456789, 0},  // beyond nanoseconds: cut
      {"2025-03-14t21:07:42z", 1741986462, 0, 0},
      {"2025-03-14T21:07:42-00:00", 1741986462, 0, 0},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = core::Time::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), c.unix) << c.in;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.in;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.in;
  }
}

// Each row breaks one rule: the fixed layout, date validity, field range or trailing text. Every
// error carries the "parsing time" prefix.
TEST(Time, ParseRefusesWhatIsNotRFC3339) {
  const char* bad[] = {
      "",
      "2025-03-14",
      "2025-03-14T21:07:42",   // no offset
      "2025-03-14 21:07:42Z",  // blank instead of T
      "2025-03-14T21:07Z",     // no seconds
      "2025-3-14T21:07:42Z",   // one-digit month
      "2025-13-01T00:00:00Z",  // month 13
      "2025-02-29T00:00:00Z",  // not a leap year
      "2025-03-14T24:00:00Z",  // hour 24
      "2025-03-14T23:60:00Z",
      "2025-03-14T23:59:60Z",      // leap second
      "2025-03-14T21:07:42.Z",     // empty fraction
      "2025-03-14T21:07:42+0100",  // offset without colon
      "2025-03-14T21:07:42+24:00",
      "2025-03-14T21:07:42Z ",  // trailing blank
      "2025-03-14T21:07:42ZZ",
      "+2025-03-14T21:07:42Z",
  };
  for (const char* in : bad) {
    auto t = core::Time::Parse(in);
    ASSERT_FALSE(t.has_value()) << in;
    EXPECT_NE(t.error().Message().find("parsing time"), std::string::npos) << t.error().Message();
  }
  // The whole message quotes the input, with the newline escaped by Quote.
  EXPECT_EQ(core::Time::Parse("soon\n").error().Message(),
            "parsing time \"soon\\n\": not RFC 3339");
}

// Each input parsed, then written by format: the output wanted.
struct FormatCase {
  std::string in, want;
};
// Takes a pointer to a const member formatter, so one helper serves FormatNano and FormatSeconds;
// N is deduced from the braced table.
template <size_t N>
void ExpectFormats(std::string (core::Time::*format)() const, const FormatCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto t = core::Time::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(((*t).*format)(), c.want) << c.in;
  }
}

// FormatNano converts to UTC, which can move the date back a day, and trims trailing fraction
// zeros, dropping an all-zero fraction together with its dot.
TEST(Time, FormatNanoIsUTCWithTrimmedFraction) {
  ExpectFormats(&core::Time::FormatNano,
                {
                    {"2025-03-14T21:07:42Z", "2025-03-14T21:07:42Z"},
                    {"2025-03-14T21:07:42.000Z", "2025-03-14T21:07:42Z"},
                    {"2025-03-14T21:07:42.100Z", "2025-03-14T21:07:42.1Z"},
                    {"2025-03-14T21:07:42.123456789Z", "2025-03-14T21:07:42.123456789Z"},
                    {"2025-03-14T21:07:42.000000001Z", "2025-03-14T21:07:42.000000001Z"},
                    {"2025-03-14T22:07:42.25+01:00", "2025-03-14T21:07:42.25Z"},
                    {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
                    {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
                    {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
                });
}

// FormatSeconds truncates the fraction rather than rounding, keeps the parsed offset, and writes a
// zero offset such as -00:00 as Z.
TEST(Time, FormatSecondsKeepsTheOffsetAndDropsTheFraction) {
  ExpectFormats(&core::Time::FormatSeconds,
                {
                    {"2025-03-14T21:07:42.999Z", "2025-03-14T21:07:42Z"},
                    {"2025-03-14T22:07:42.5+01:00", "2025-03-14T22:07:42+01:00"},
                    {"2025-03-14T15:37:42-05:30", "2025-03-14T15:37:42-05:30"},
                    {"2025-03-14T21:07:42-00:00", "2025-03-14T21:07:42Z"},
                });
  // FromUnix makes the offset zero, so the text ends in Z and the 0.7 s are dropped.
  EXPECT_EQ(core::Time::FromUnix(1741986462, 700000000).FormatSeconds(), "2025-03-14T21:07:42Z");
}

// The default Time is year 1, not the Unix epoch. IsZero compares the instant only, so the same
// instant read with +01:00 also counts as zero.
TEST(Time, ZeroInstant) {
  core::Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatNano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatSeconds(), "0001-01-01T00:00:00Z");
  auto parsed = core::Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(*parsed, zero);
  EXPECT_FALSE(core::Time::FromUnix(0).IsZero());
  EXPECT_TRUE(core::Time::Parse("0001-01-01T01:00:00+01:00")->IsZero());  // the same instant
}

TEST(Time, EqualityIsBetweenInstantsWhateverTheOffset) {
  auto a = core::Time::Parse("2025-03-14T21:07:42Z");
  auto b = core::Time::Parse("2025-03-14T23:07:42+02:00");
  EXPECT_EQ(*a, *b);
  // Ordering compares seconds first and nanoseconds only on a tie, so one nanosecond earlier is
  // less.
  EXPECT_TRUE(*core::Time::Parse("2025-03-14T21:07:41.999999999Z") < *a);
  // UTC drops the offset but keeps the instant, so the +02:00 reading formats back with Z.
  EXPECT_EQ(b->UTC().FormatSeconds(), "2025-03-14T21:07:42Z");
}

TEST(Time, FromUnixNormalisesNanoseconds) {
  // Negative nanoseconds borrow one second: 10 s and -1 ns become 9 s and 999999999 ns.
  auto t = core::Time::FromUnix(10, -1);
  EXPECT_EQ(t.UnixSeconds(), 9);
  EXPECT_EQ(t.Nanos(), 999999999);
  // 2500000000 ns carry two whole seconds: 10 becomes 12, leaving 500000000 ns.
  auto u = core::Time::FromUnix(10, 2500000000);
  EXPECT_EQ(u.UnixSeconds(), 12);
  EXPECT_EQ(u.Nanos(), 500000000);
}

TEST(Time, NowIsUTCAndCurrent) {
  auto before = std::chrono::system_clock::now();
  auto t = core::Time::Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(t.OffsetSeconds(), 0);
  auto secs = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  };
  // Now's whole seconds must lie between the truncated clock readings taken just before and after
  // it.
  EXPECT_GE(t.UnixSeconds(), secs(before));
  EXPECT_LE(t.UnixSeconds(), secs(after));
  EXPECT_TRUE(core::Time::Parse(t.FormatNano()).has_value());
}

}  // namespace
