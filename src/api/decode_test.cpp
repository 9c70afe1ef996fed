// The body decoder on hostile input: whatever the bytes, an error or a record,
// never a crash (this suite runs under ASan and UBSan), never unbounded work.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "api/decode.hpp"
#include "api/track.hpp"

using namespace onyx;

namespace {

// Hands out text in reads of at most step bytes.
api::ReadFn From(const std::string& text, size_t step = 1 << 20) {
  auto pos = std::make_shared<size_t>(0);
  return [&text, step, pos](char* buf, size_t n) -> core::Result<size_t> {
    size_t k = std::min({n, step, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, k);
    *pos += k;
    return k;
  };
}

const std::string kPage =
    R"({"tracks":[)"
    R"({"id":"a1","title":"Ärger über Straße","slug":"a b/ä","lyrics":"x\ny","categoryName":null,)"
    R"("categorySlug":"rock","hasCover":true,"duration":245,"downloadCount":1,"playCount":2,"likeCount":3},)"
    R"({"id":"b2","title":"\u003cb\u003ex\u003c/b\u003e \ud83c\udfb5","slug":"","duration":null,"extra":[{},[],"",0.5]}],)"
    R"("total":2,"hasMore":false,"page":1})";

void ExpectSamePage(const api::TracksPage& a, const api::TracksPage& b, const std::string& text) {
  EXPECT_EQ(a.Tracks, b.Tracks) << text;
  EXPECT_EQ(a.Total, b.Total) << text;
  EXPECT_EQ(a.HasMore, b.HasMore) << text;
  EXPECT_EQ(a.Page, b.Page) << text;
}

}  // namespace

TEST(Decode, ReadsTheSameWhateverTheReadSizes) {
  api::TracksPage whole;
  ASSERT_TRUE(api::DecodeFirstValue(From(kPage), whole));
  ASSERT_EQ(whole.Tracks.size(), 2u);
  EXPECT_EQ(whole.Tracks[1].Title, "<b>x</b> \xF0\x9F\x8E\xB5");
  for (size_t step : {1, 2, 3, 7, 64, 4096}) {
    api::TracksPage p;
    ASSERT_TRUE(api::DecodeFirstValue(From(kPage, step), p)) << step;
    EXPECT_EQ(p.Tracks, whole.Tracks) << step;
    EXPECT_EQ(p.Total, 2);
  }
}

TEST(Decode, EveryCutOffPageFails) {
  for (size_t n = 0; n < kPage.size(); ++n) {
    std::string cut = kPage.substr(0, n);
    api::TracksPage p;
    auto st = api::DecodeFirstValue(From(cut, 5), p);
    ASSERT_FALSE(st) << "prefix of " << n << " bytes decoded";
    EXPECT_FALSE(st.error().Message().empty());
  }
}

TEST(Decode, TheLimitIsExact) {
  const std::string doc = R"({"counted":true})";  // 16 bytes
  struct Case {
    std::string Body;
    size_t Limit;
    bool OK;
  } cases[] = {
      {doc, doc.size(), true},
      {doc + "garbage after", doc.size(), true},
      {doc, doc.size() - 1, false},
      {"   " + doc, doc.size() + 2, false},
  };
  for (const auto& c : cases) {
    api::PlayAnswer a;
    auto st = api::DecodeFirstValue(From(c.Body, 3), a, c.Limit);
    EXPECT_EQ(st.has_value(), c.OK) << c.Body << " / " << c.Limit;
    if (c.OK) {
      EXPECT_TRUE(a.Counted);
    } else {
      EXPECT_EQ(st.error().Message(),
                "json: value does not end within the first " + std::to_string(c.Limit) + " bytes");
    }
  }
}

TEST(Decode, AReadErrorIsReturnedUnchanged) {
  auto sentinel = core::Error::Sentinel("wire broke");
  size_t calls = 0;
  api::ReadFn read = [&](char* buf, size_t n) -> core::Result<size_t> {
    if (calls++ == 0) {
      std::memcpy(buf, "{\"tracks\":[", std::min<size_t>(n, 11));
      return 11;
    }
    return core::Fail(sentinel);
  };
  api::TracksPage p;
  auto st = api::DecodeFirstValue(read, p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sentinel));
  EXPECT_EQ(st.error().Message(), "wire broke");
}

TEST(Decode, HostileShapesGiveErrorsWithBoundedWork) {
  // Generated endless bodies: the decoder stops at the limit and gives the right error.
  // (The 16 MiB limit itself is exercised end to end by the client's tests.)
  constexpr size_t kSmall = 1 << 20;
  struct Case {
    std::string Name;
    std::function<char(size_t)> Byte;
    size_t Limit;
    std::string Want;
  } cases[] = {
      {"deep arrays", [](size_t) { return '['; }, api::kMaxJSONBody,
       "json: exceeded max depth of 64"},
      {"deep objects", [](size_t i) { return "{\"a\":"[i % 5]; }, api::kMaxJSONBody,
       "json: exceeded max depth of 64"},
      {"deep mixed", [](size_t i) { return "[{\"a\":"[i % 6]; }, api::kMaxJSONBody,
       "json: exceeded max depth of 64"},
      {"endless string", [](size_t i) { return i == 0 ? '"' : 'x'; }, kSmall,
       "json: value does not end within the first 1048576 bytes"},
      {"endless array", [](size_t i) { return i == 0  ? '['
                                              : i % 2 ? '1'
                                                      : ','; }, kSmall,
       "json: value does not end within the first 1048576 bytes"},
      {"endless white space", [](size_t) { return ' '; }, kSmall,
       "json: value does not end within the first 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    size_t pos = 0;
    api::ReadFn read = [&](char* buf, size_t n) -> core::Result<size_t> {
      for (size_t k = 0; k < n; ++k) buf[k] = c.Byte(pos + k);
      pos += n;
      return n;
    };
    api::TracksPage p;
    auto st = api::DecodeFirstValue(read, p, c.Limit);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.Want);
    EXPECT_LE(pos, c.Limit);
  }
}

TEST(Decode, StrictTypesAndOddButValidInput) {
  struct Case {
    std::string Body;
    bool OK;
  } cases[] = {
      {R"({"tracks":[{"id":"a","title":"\u0000nul"}]})", true},
      // The parser refuses a number it cannot hold even where the member is ignored.
      {R"({"tracks":[{"id":"a","unknown":1e400}]})", false},
      {R"({"tracks":[{"id":"a","duration":1e400}]})", false},
      {R"({"tracks":[{"id":"a","duration":-0}]})", true},
      {R"({"tracks":[{"id":"a","duration":-0.0}]})", false},
      {R"({"tracks":[{"id":"a","duration":-9223372036854775808}]})", true},
      {R"({"tracks":[{"id":"a","duration":-9223372036854775809}]})", false},
      {R"({"tracks":[{"id":"a","duration":18446744073709551615}]})", false},
      {R"({"tracks":[{"id":"a","duration":0x10}]})", false},
      {R"({"tracks":[{"id":"a","duration":012}]})", false},
      {R"({"tracks":[{"id":"a","duration":+1}]})", false},
      {R"({"tracks":[{"id":"a","duration":NaN}]})", false},
      {R"({"tracks":[{"id":"a","hasCover":"true"}]})", false},
      {R"({"tracks":[{"id":"a","title":"raw)" + std::string("\x01") + R"(control"}]})", false},
      {R"({"tracks":[{"id":"a",}]})", false},
      {R"({"tracks":[{"id":"a"}],})", false},
      {R"({'tracks':[]})", false},
      {R"({"tracks":[] /* comment */})", false},
      {R"({"tracks":[{"id":"a","title":"\x"}]})", false},
      {R"({"tracks":[],"tracks":[{"id":"b"}]})", true},
      {R"({"tracks":[{"id":"a","lyrics":{"nested":true}}]})", false},
      {"\"just a string\"", false},
      {"true", false},
      {"123", false},
  };
  for (const auto& c : cases) {
    api::TracksPage p;
    auto st = api::DecodeFirstValue(From(c.Body, 3), p);
    EXPECT_EQ(st.has_value(), c.OK) << c.Body << (st ? "" : " -> " + st.error().Message());
  }
}

TEST(Decode, MutatedAndRandomBytesNeverCrash) {
  std::mt19937 rng(20240601);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::string alphabet = "{}[]\":,.-+0123456789eEtrufalsn \\u\xc3\xa4\xff\x00";
  size_t decoded = 0, failed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string s = kPage;
    int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = pick(s.size());
      char ch = alphabet[pick(alphabet.size())];
      switch (pick(3)) {
        case 0:
          s[at] = ch;
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), ch);
          break;
        default:
          s.erase(at, 1 + pick(8));
      }
    }
    if (i % 4 == 3) {  // some wholly random bodies too
      s.resize(pick(300));
      for (auto& ch : s) ch = alphabet[pick(alphabet.size())];
    }
    api::TracksPage p, whole;
    auto st = api::DecodeFirstValue(From(s, 1 + pick(50)), p);
    // However the body arrives, the verdict is the same.
    auto want = api::DecodeFirstValue(From(s), whole);
    ASSERT_EQ(st.has_value(), want.has_value()) << s;
    if (st) {
      ++decoded;
      ExpectSamePage(p, whole, s);
    } else {
      ++failed;
      ASSERT_EQ(st.error().Message(), want.error().Message());
    }
    api::PlayAnswer a;
    auto answered = api::DecodeFirstValue(From(s), a);
    if (!answered) {
      ASSERT_FALSE(answered.error().Message().empty()) << s;
    }
  }
  EXPECT_GT(failed, 1000u);
  EXPECT_GT(decoded, 10u);  // some edits leave a valid page
}

TEST(Decode, TextThatIsNotUTF8ReadsAsReplacementCharacters) {
  // One bad title must not fail the whole catalogue: each bad byte or lone half of a
  // surrogate pair becomes U+FFFD, and the rest of the page reads as usual.
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string Name;
    std::string Title;  // as it stands between the quotes
    std::string Want;
  } cases[] = {
      {"raw latin-1 byte", "Caf\xE9 au lait", "Caf" + kFFFD + " au lait"},
      {"cut sequence before the quote", "ab\xC3", "ab" + kFFFD},
      {"overlong slash", "a\xC0\xAF", "a" + kFFFD + kFFFD},
      {"encoded surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"lone high surrogate", R"(x\ud800y)", "x" + kFFFD + "y"},
      {"lone low surrogate", R"(\udc00)", kFFFD},
      {"high surrogate before a plain escape", R"(\ud800\u0041)", kFFFD + "A"},
      {"whole pair kept", R"(\ud83c\udfb5)", "\xF0\x9F\x8E\xB5"},
      {"escaped backslash before u", R"(\\ud800)", R"(\ud800)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string body = R"({"tracks":[{"id":"a1","title":")" + c.Title +
                             R"(","slug":"s"},{"id":"b2","title":"ok"}],"hasMore":false})";
    api::TracksPage p;
    auto st = api::DecodeFirstValue(From(body, 7), p);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(p.Tracks.size(), 2u);
    EXPECT_EQ(p.Tracks[0].Title, c.Want);
    EXPECT_EQ(p.Tracks[0].Slug, "s");
    EXPECT_EQ(p.Tracks[1].Title, "ok");
  }
}
