#include <gtest/gtest.h>

#include "net/file_reply.hpp"
#include "net/header.hpp"
#include "net/http_date.hpp"
#include "net/target.hpp"

using namespace onyx;

TEST(Header, CaseInsensitiveMultiValued) {
  net::Header h;
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  h.Add("X", "1");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Count("Content-type"), 2u);
  h.Set("CONTENT-TYPE", "c");
  EXPECT_EQ(h.Values("content-type"), std::vector<std::string_view>{"c"});
  h.Del("x");
  EXPECT_FALSE(h.Has("X"));
  EXPECT_EQ(h.Value("missing"), "");
}

TEST(Target, Forms) {
  struct Case {
    std::string In;
    bool Ok;
    std::string Path, Query, Authority;
  } cases[] = {
      {"/", true, "/", "", ""},
      {"/a/b?c=d&e", true, "/a/b", "c=d&e", ""},
      {"/a%2Fb", true, "/a/b", "", ""},
      {"/%41%62+c", true, "/Ab+c", "", ""},
      {"/a?%zz", true, "/a", "%zz", ""},  // the query is not decoded
      {"//double", true, "//double", "", ""},
      {"/%2e%2e/x", true, "/../x", "", ""},
      {"http://h:1/p?q", true, "/p", "q", "h:1"},
      {"HTTP://h", true, "", "", "h"},
      {"https://u@h/p", true, "/p", "", "u@h"},
      {"*", true, "*", "", ""},
      {"/%", false},
      {"/%4", false},
      {"/%g0", false},
      {"h:80", false},
      {"ftp://h/", false},
      {"http:///p", false},
      {"", false},
      {"p", false},
  };
  for (const auto& c : cases) {
    auto t = net::ParseTarget(c.In);
    ASSERT_EQ(t.has_value(), c.Ok) << c.In;
    if (!c.Ok) continue;
    EXPECT_EQ(t->Path, c.Path) << c.In;
    EXPECT_EQ(t->RawQuery, c.Query) << c.In;
    EXPECT_EQ(t->Authority, c.Authority) << c.In;
  }
  EXPECT_TRUE(net::ValidHostHeader("127.0.0.1:8080"));
  EXPECT_TRUE(net::ValidHostHeader("[::1]:80"));
  EXPECT_FALSE(net::ValidHostHeader("a b"));
  EXPECT_FALSE(net::ValidHostHeader("a/b"));
  EXPECT_FALSE(net::ValidHostHeader("a@b"));
}

TEST(HTTPDate, FormatsIMFFixdateAndReadsAllThreeForms) {
  EXPECT_EQ(net::FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(net::FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Case {
    std::string In;
    std::optional<std::int64_t> Want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Tue, 29 Feb 2001 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::ParseHTTPDate(c.In), c.Want) << c.In;
  // A two-digit year far ahead of now means the previous century.
  auto t = net::ParseHTTPDate("Thursday, 01-Jan-99 00:00:00 GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 915148800);
}

TEST(Range, ParsesEveryFormOfTheBytesUnit) {
  using K = net::RangeRequest::Kind;
  using R = std::vector<net::ByteRange>;
  struct Case {
    std::string In;
    K Kind;
    R Ranges;
  } cases[] = {
      {"bytes=0-0", K::kSatisfiable, {{0, 1}}},
      {"bytes=0-99", K::kSatisfiable, {{0, 100}}},
      {"bytes=0-1000", K::kSatisfiable, {{0, 100}}},  // last-pos clipped to the end
      {"bytes=10-", K::kSatisfiable, {{10, 90}}},
      {"bytes=-10", K::kSatisfiable, {{90, 10}}},
      {"bytes=-1000", K::kSatisfiable, {{0, 100}}},  // longer suffix: the whole file
      {"BYTES=5-5", K::kSatisfiable, {{5, 1}}},      // the unit is case-insensitive
      {"bytes=0-1, 5-6 ,, 98-", K::kSatisfiable, {{0, 2}, {5, 2}, {98, 2}}},
      {"bytes=100-, 0-0", K::kSatisfiable, {{0, 1}}},  // unsatisfiable members drop out
      {"bytes=100-", K::kUnsatisfiable, {}},
      {"bytes=100-200, 300-", K::kUnsatisfiable, {}},
      {"bytes=-0", K::kUnsatisfiable, {}},
      {"bytes=99999999999999999999999-", K::kUnsatisfiable, {}},
      {"bytes=0-99999999999999999999999", K::kSatisfiable, {{0, 100}}},
      {"bytes=5-4", K::kIgnore, {}},  // invalid: last-pos before first-pos
      {"bytes=a-b", K::kIgnore, {}},
      {"bytes=1", K::kIgnore, {}},
      {"bytes=-", K::kIgnore, {}},
      {"bytes=", K::kIgnore, {}},
      {"bytes=0-1-2", K::kIgnore, {}},
      {"bytes = 0-1", K::kIgnore, {}},
      {"items=0-1", K::kIgnore, {}},        // a unit we do not know
      {"bytes=0-99,0-99", K::kIgnore, {}},  // more than the whole file in all
  };
  for (const auto& c : cases) {
    auto r = net::ParseRange(c.In, 100);
    EXPECT_EQ(r.Type, c.Kind) << c.In;
    EXPECT_EQ(r.Ranges, c.Ranges) << c.In;
  }
  std::string many = "bytes=";
  for (int i = 0; i < 101; ++i) many += std::to_string(i) + "-" + std::to_string(i) + ",";
  EXPECT_EQ(net::ParseRange(many, 1000).Type, K::kIgnore);
  // Three whole-file ranges of a size near 2^64/3 add up past 2^64: the running total
  // must not wrap round to a small number and let them through.
  const std::uint64_t huge = (UINT64_MAX / 3) + 2;
  EXPECT_EQ(net::ParseRange("bytes=0-,0-,0-", huge).Type, K::kIgnore);
  EXPECT_EQ(net::ParseRange("bytes=-" + std::to_string(huge) + ",0-,0-", huge).Type, K::kIgnore);
}
