/*
 * Tests for the JSON rules: reading text into records, lists, optionals, times and raw values, and
 * writing them back. Most reading cases start from Base(), a record with every field set, and
 * decode into it, so that a member the text leaves out or a failed decode shows up as a field left
 * as it was. The writing cases check the layout of Encode and EncodeCompact, and hold string
 * escaping against SlowQuoted, a byte-at-a-time reference. They also cover values that cannot be
 * encoded, a Writer that hands its text to a sink in pieces, and a full write-and-read round trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>

#include "core/json.hpp"

using namespace onyx;

namespace {

// Nested record used both as Rec::In and as the element type of Rec::Items. Its kFields order is
// the order Encode writes its members, "name" before "n".
struct Inner {
  std::string Name;
  std::int64_t N = 0;
  friend bool operator==(const Inner&, const Inner&) = default;

  static constexpr auto kFields = std::tuple{
      json::F("name", &Inner::Name),
      json::F("n", &Inner::N),
  };
};

// One field for each kind of reading rule: plain scalars of several widths and signs, optionals, a
// list, an optional list, a nested record, a list of records, a time and a raw json::Value. The
// defaulted == lets a case compare whole records.
struct Rec {
  std::string Text;
  bool Flag = false;
  std::int64_t Int = 0;
  std::int32_t Small = 0;
  std::uint32_t Unsigned = 0;
  double Real = 0;
  std::optional<std::string> OptText;
  std::optional<std::int64_t> OptInt;
  std::vector<std::string> List;
  // An optional list reads null as absent (reset) and [] as present but empty; a plain list reads
  // null as cleared.
  std::optional<std::vector<std::int64_t>> MaybeList;
  Inner In;
  std::vector<Inner> Items;
  core::Time When;
  // A raw DOM value, built through DomFrame, so an object keeps its members in document order.
  json::Value Extra;
  friend bool operator==(const Rec&, const Rec&) = default;

  static constexpr auto kFields = std::tuple{
      json::F("text", &Rec::Text),
      json::F("flag", &Rec::Flag),
      json::F("int", &Rec::Int),
      json::F("small", &Rec::Small),
      json::F("unsigned", &Rec::Unsigned),
      json::F("real", &Rec::Real),
      json::F("optText", &Rec::OptText),
      json::F("optInt", &Rec::OptInt),
      json::F("list", &Rec::List),
      json::F("maybeList", &Rec::MaybeList),
      json::F("in", &Rec::In),
      json::F("items", &Rec::Items),
      json::F("when", &Rec::When),
      json::F("extra", &Rec::Extra),
  };
};

// AutoCache starts true, so a member that fails to match leaves a visible true behind.
struct Settingsish {
  bool AutoCache = true;

  static constexpr auto kFields = std::tuple{json::F("autoCache", &Settingsish::AutoCache)};
};

// Two fields whose keys differ only in letter case.
struct TwoCase {
  std::string Lower;
  std::string Upper;

  // RecordFrame tries an exact match against every field before any case-insensitive one, and the
  // fold pass takes fields in this order, so a name matching neither exactly lands in Lower.
  static constexpr auto kFields = std::tuple{
      json::F("key", &TwoCase::Lower),
      json::F("KEY", &TwoCase::Upper),
  };
};

// The state every reading case starts from: every field set, so that "left as it was"
// is visible.
Rec Base() {
  // Every field differs from its default, so a case can tell "left as it was" apart from "reset to
  // default".
  Rec r;
  r.Text = "keep";
  r.Flag = true;
  r.Int = 7;
  r.Small = 8;
  r.Unsigned = 9;
  r.Real = 1.5;
  r.OptText = "was";
  r.OptInt = 3;
  r.List = {"a"};
  r.MaybeList = std::vector<std::int64_t>{1};
  r.In = {"inner", 4};
  r.Items = {{"x", 1}};
  r.When = core::Time::FromUnix(1000);
  r.Extra = json::Value("extra");
  return r;
}

// want edits a fresh Base() into the expected result; errPart must appear somewhere in the error
// message.
struct ReadCase {
  std::string name;
  std::string text;
  std::function<void(Rec&)> want;  // applied to Base(); empty when an error is expected
  std::string errPart = "";
};

TEST(JSONRead, FieldRules) {
  auto same = [](Rec&) {};
  // Notable cases: a list is read into a new list and moved in when it closes, so old elements go
  // and each element record starts from its defaults ({"name":"y"} gets n 0). A nested record is
  // written in place, so In.Name stays "inner". A repeated member is applied each time, so the
  // later one wins. A float such as 1.0 never matches an integer field. Text after the first value
  // is malformed, because DecodeDocument is strict.
  std::vector<ReadCase> cases = {
      {"empty object keeps everything", "{}", same},
      {"unknown members ignored", R"({"nope":1,"other":{"deep":[1,2]}})", same},
      {"plain members set",
       R"({"text":"t","flag":false,"int":-42,"small":-5,"unsigned":4000000000,"real":2.25})",
       [](Rec& r) {
         r.Text = std::string("t"), r.Flag = false, r.Int = -42, r.Small = -5,
         r.Unsigned = 4000000000u, r.Real = 2.25;
       }},
      {"null keeps plain fields",
       R"({"text":null,"flag":null,"int":null,"real":null,"in":null,"when":null})", same},
      {"null empties lists", R"({"list":null,"items":null})",
       [](Rec& r) {
         r.List.clear();
         r.Items.clear();
       }},
      {"null makes optionals absent", R"({"optText":null,"optInt":null,"maybeList":null})",
       [](Rec& r) {
         r.OptText.reset();
         r.OptInt.reset();
         r.MaybeList.reset();
       }},
      {"optionals set, empty list present", R"({"optText":"","optInt":0,"maybeList":[]})",
       [](Rec& r) {
         r.OptText = "";
         r.OptInt = 0;
         r.MaybeList = std::vector<std::int64_t>{};
       }},
      {"lists replaced whole", R"({"list":["b","c"],"items":[{"name":"y"},{"n":2}]})",
       [](Rec& r) {
         r.List = {"b", "c"};
         r.Items = {{"y", 0}, {"", 2}};
       }},
      {"nested record merged in place", R"({"in":{"n":9}})", [](Rec& r) { r.In.N = 9; }},
      {"case-insensitive names", R"({"TEXT":"u","Flag":false,"OPTINT":5})",
       [](Rec& r) { r.Text = std::string("u"), r.Flag = false, r.OptInt = 5; }},
      {"long s folds to s", "{\"li\xC5\xBFt\":[\"z\"]}", [](Rec& r) { r.List = {"z"}; }},
      {"other non-ASCII does not fold", "{\"t\xC3\x89xt\":\"no\"}", same},
      {"later member wins, in document order", R"({"text":"a","TEXT":"b"})",
       [](Rec& r) { r.Text = std::string("b"); }},
      {"later member wins, exact first", R"({"TEXT":"a","text":"b"})",
       [](Rec& r) { r.Text = std::string("b"); }},
      {"repeated exact member", R"({"int":1,"int":2})", [](Rec& r) { r.Int = 2; }},
      {"instant with offset", R"({"when":"2025-03-14T22:07:42.5+01:00"})",
       [](Rec& r) { r.When = *core::Time::Parse("2025-03-14T21:07:42.5Z"); }},
      {"raw value kept", R"({"extra":{"b":1,"a":[true,null]}})",
       [](Rec& r) { r.Extra = json::Value::parse(R"({"b":1,"a":[true,null]})"); }},
      {"raw null kept as null", R"({"extra":null})", [](Rec& r) { r.Extra = nullptr; }},
      {"negative zero is an integer", R"({"int":-0})", [](Rec& r) { r.Int = 0; }},
      {"largest int64", R"({"int":9223372036854775807})", [](Rec& r) { r.Int = INT64_MAX; }},
      {"smallest int64", R"({"int":-9223372036854775808})", [](Rec& r) { r.Int = INT64_MIN; }},
      {"integer accepted for a real", R"({"real":3})", [](Rec& r) { r.Real = 3; }},
      {"top-level null changes nothing", "null", same},
      {"surrounding white space", " \t\r\n{\"int\":1} \n\t\r ", [](Rec& r) { r.Int = 1; }},
      // Strict types.
      {"bool given as number", R"({"flag":1})", nullptr, "flag"},
      {"bool given as text", R"({"flag":"true"})", nullptr, "flag"},
      {"integer with fraction", R"({"int":1.5})", nullptr, "int"},
      {"integer with zero fraction", R"({"int":1.0})", nullptr, "int"},
      {"integer with exponent", R"({"int":1e3})", nullptr, "int"},
      {"integer in quotes", R"({"int":"1"})", nullptr, "int"},
      {"int64 overflow", R"({"int":9223372036854775808})", nullptr, "int"},
      {"int32 overflow", R"({"small":2147483648})", nullptr, "small"},
      {"negative unsigned", R"({"unsigned":-1})", nullptr, "unsigned"},
      {"uint32 overflow", R"({"unsigned":4294967296})", nullptr, "unsigned"},
      {"text given as number", R"({"text":5})", nullptr, "text"},
      {"list given as object", R"({"list":{}})", nullptr, "list"},
      {"list element of wrong type", R"({"list":["a",1]})", nullptr, "list"},
      {"record given as array", R"({"in":[]})", nullptr, "in"},
      {"optional of wrong type", R"({"optInt":"3"})", nullptr, "optInt"},
      {"instant not RFC 3339", R"({"when":"yesterday"})", nullptr, "yesterday"},
      {"instant given as number", R"({"when":0})", nullptr, "when"},
      {"top-level array for a record", "[]", nullptr, "array"},
      {"top-level text for a record", "\"x\"", nullptr, "string"},
      // Document shape.
      {"empty text", "", nullptr, "unexpected end of JSON input"},
      {"only white space", " \n ", nullptr, "unexpected end of JSON input"},
      {"breaks off", R"({"text":"abc","int")", nullptr, "unexpected end of JSON input"},
      {"breaks off in a string", R"({"text":"ab)", nullptr, "unexpected end of JSON input"},
      {"second value after the first", R"({} {})", nullptr, "json: "},
      {"garbage after the value", R"({"int":1}x)", nullptr, "json: "},
      {"trailing comma", R"({"int":1,})", nullptr, "json: "},
      {"comment", "{/* c */}", nullptr, "json: "},
      {"single quotes", "{'int':1}", nullptr, "json: "},
      {"byte order mark", "\xEF\xBB\xBF{}", nullptr, "byte order mark"},
      {"raw control character in a string", "{\"text\":\"a\nb\"}", nullptr, "json: "},
  };
  // ASSERT stops at the first failing case; SCOPED_TRACE names it in the report.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec got = Base();
    // On a wrong type the copy still replaces got, holding the members applied before the failure;
    // only the message is checked here.
    auto st = json::DecodeDocument(c.text, got);
    if (c.want) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      Rec want = Base();
      c.want(want);
      EXPECT_TRUE(got == want);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Message().find(c.errPart), std::string::npos) << st.error().Message();
    }
  }
}

// With a non-empty key the message names the field, and KindOf prints a number together with its
// value. 12.5 is neither unsigned nor integer in ReadPlain, so the expected type reads "integer".
TEST(JSONRead, TypeErrorNamesMemberAndValue) {
  Rec r;
  auto st = json::DecodeDocument(R"({"int":12.5})", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal number 12.5 into field \"int\" of type integer");
}

// After the first wrong type, Reader::Next hands out no target, so the members that follow are
// passed over. Because the text itself is well formed, Decode still moves the partly filled copy
// into got. A list whose element failed is never closed into its field, since Close is skipped
// once wrongType_ is set, so Items keeps its old value. An inner record, written in place, keeps
// what it received before the failure.
TEST(JSONRead, MalformedTextIsReportedBeforeAWrongType) {
  // A wrong type stops the reading where it stands, with the members before it applied;
  // malformed text anywhere is the error instead, and then nothing is applied at all.
  struct Case {
    std::string name;
    std::string text;
    std::string err;
    std::function<void(Rec&)> applied;  // to Base(), before the failure
  } cases[] = {
      {"wrong type, then nothing more", R"({"text":"new","int":"x","flag":false})",
       R"(json: cannot unmarshal string into field "int" of type integer)",
       [](Rec& r) { r.Text = "new"; }},
      {"wrong type inside a list element", R"({"items":[{"n":1},{"n":true}],"int":1})",
       R"(json: cannot unmarshal bool into field "n" of type integer)", [](Rec&) {}},
      {"wrong type inside an inner record", R"({"in":{"name":"y","n":[]},"int":1})",
       R"(json: cannot unmarshal array into field "n" of type integer)",
       [](Rec& r) { r.In.Name = "y"; }},
      {"object for a list", R"({"list":{"a":1}})",
       R"(json: cannot unmarshal object into field "list" of type array)", [](Rec&) {}},
      {"wrong type, then malformed", R"({"text":"new","int":"x","flag":fals})", "json: parse error",
       nullptr},
      {"wrong type, then cut short", R"({"text":"new","int":"x","items":[)",
       "unexpected end of JSON input", nullptr},
      {"wrong type, then too deep",
       R"({"int":"x","extra":)" + std::string(70, '[') + std::string(70, ']') + "}",
       "json: exceeded max depth of 64", nullptr},
  };
  // Malformed text comes first in Reader::Result. In that case Decode drops the copy, which is why
  // applied is null for the last three cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec got = Base();
    auto st = json::DecodeDocument(c.text, got);
    ASSERT_FALSE(st);
    // Only the prefix is compared, because the parser's own explanation follows "json: parse
    // error".
    EXPECT_EQ(st.error().Message().substr(0, c.err.size()), c.err);
    Rec want = Base();
    if (c.applied) c.applied(want);
    EXPECT_TRUE(got == want);
  }
}

TEST(JSONRead, ExactMatchWinsOverFold) {
  // With a field "key" and a field "KEY", each member goes to its exact namesake.
  TwoCase t;
  // "KEY" goes to Upper by the exact pass, even though the earlier field "key" folds to it.
  ASSERT_TRUE(json::DecodeDocument(R"({"KEY":"upper","key":"lower"})", t));
  EXPECT_EQ(t.Lower, "lower");
  EXPECT_EQ(t.Upper, "upper");
  // A name matching neither exactly goes to the first field it folds to.
  TwoCase u;
  ASSERT_TRUE(json::DecodeDocument(R"({"Key":"x"})", u));
  EXPECT_EQ(u.Lower, "x");
  EXPECT_EQ(u.Upper, "");
  TwoCase kelvin;
  // EqualFold reads the three bytes of the Kelvin sign in a member name as one 'k', so this name
  // folds to "key" and lands in Lower.
  ASSERT_TRUE(
      json::DecodeDocument("{\"\xE2\x84\xAA"
                           "ey\":\"k\"}",
                           kelvin));
  EXPECT_EQ(kelvin.Lower, "k");
}

TEST(JSONRead, SettingsKeyInCapitals) {
  Settingsish s;
  ASSERT_TRUE(json::DecodeDocument(R"({"AUTOCACHE":false})", s));
  EXPECT_FALSE(s.AutoCache);
  Settingsish other;
  // EqualFold matches only when both names are used up together, so a name longer than the key,
  // like "autoCaching", is passed over.
  ASSERT_TRUE(json::DecodeDocument(R"({"autoCaching":false})", other));
  EXPECT_TRUE(other.AutoCache);
}

TEST(JSONRead, InvalidUTF8AndLoneSurrogatesReadAsReplacement) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // each byte on its own
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a proper pair stays
      {R"("\\ud800")", "\\ud800"},                // an escaped backslash, not an escape
      {"\"Gr\xC3\xBC\xC3\x9F"
       "e\"",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
  };
  for (const auto& c : cases) {
    std::string got;
    auto st = json::DecodeDocument(c.text, got);
    ASSERT_TRUE(st) << c.text << ": " << st.error().Message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// DecodeFirstValue parses without strict mode, so whatever follows the first complete value is
// ignored. That holds even for invalid bytes, which Repair has already replaced before parsing.
// Text that ends before the value does, or holds no value at all, is an error.
TEST(JSONRead, FirstValueIgnoresWhatFollows) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {R"({"int":1})", true, 1},
      {R"({"int":2} trailing garbage)", true, 2},
      {R"({"int":3}{"int":4})", true, 3},
      {"{\"int\":5}\n\xFF\xFE", true, 5},
      {R"({"int":6)", false, 0},
      {"", false, 0},
      {"nonsense", false, 0},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = json::DecodeFirstValue(c.text, r);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.Int, c.want) << c.text;
    }
  }
}

// Reader::Open refuses to push once the stack already holds kMaxDepth levels, here 64. So 64
// nested arrays open (stack sizes 0 to 63 before each push) and the 65th fails as malformed,
// before any further text is read.
TEST(JSONRead, DeepNestingIsAnErrorNotACrash) {
  // Our documents nest a few levels; 64 is accepted, anything deeper is malformed input,
  // wherever it sits, and reading it costs neither the stack nor unbounded memory.
  auto nested = [](size_t levels, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"64 arrays", nested(64, "[", "]"), true},
      {"65 arrays", nested(65, "[", "]"), false},
      {"64 objects", nested(64, "{\"a\":", "}", "1"), true},
      {"65 objects", nested(65, "{\"a\":", "}", "1"), false},
      {"5000 arrays", nested(5000, "[", "]"), false},
      {"100000 open brackets", std::string(100000, '['), false},
      {"deep member inside a record, more members after it",
       "{\"extra\":" + nested(9990, "{\"k\":", "}", "1") + ",\"int\":7}", false},
      {"deep list inside a record", "{\"list\":" + nested(100, "[", "]") + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A json::Value target takes any shape, so the only failure possible here is the depth limit.
    json::Value v;
    auto st = json::DecodeDocument(c.text, v);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "json: exceeded max depth of 64");
    }
    // For Rec the accepted shapes are type errors anyway (a top-level array for a record), so the
    // result is checked only where the depth limit must fail it.
    Rec r;
    auto rs = json::DecodeDocument(c.text, r);
    if (!c.ok) {
      EXPECT_FALSE(rs);
    }
  }
}

// Encode indents two spaces per level and writes every field in kFields order. An absent optional
// becomes null and an empty list becomes []. The time is written in UTC, "22:07:42.120+01:00"
// becoming "21:07:42.12Z" with the trailing zero of the fraction dropped. The raw value keeps the
// member order it was parsed in, z before y.
TEST(JSONWrite, DocumentLayout) {
  Rec r;
  r.Text = "hi";
  r.Flag = true;
  r.Int = -3;
  r.Unsigned = 4000000000u;
  r.Real = 0.1;
  r.OptText = "o";
  r.List = {};
  r.Items = {{"a", 1}, {"b", 2}};
  r.When = *core::Time::Parse("2025-03-14T22:07:42.120+01:00");
  r.Extra = json::Value::parse(R"({"z":[],"y":{}})");
  auto text = json::Encode(r).value();
  EXPECT_EQ(text, R"({
  "text": "hi",
  "flag": true,
  "int": -3,
  "small": 0,
  "unsigned": 4000000000,
  "real": 0.1,
  "optText": "o",
  "optInt": null,
  "list": [],
  "maybeList": null,
  "in": {
    "name": "",
    "n": 0
  },
  "items": [
    {
      "name": "a",
      "n": 1
    },
    {
      "name": "b",
      "n": 2
    }
  ],
  "when": "2025-03-14T21:07:42.12Z",
  "extra": {
    "z": [],
    "y": {}
  }
})");
  // EncodeCompact uses Writer(false): no white space between tokens.
  EXPECT_EQ(json::EncodeCompact(r.Items).value(), R"([{"name":"a","n":1},{"name":"b","n":2}])");
  EXPECT_EQ(json::Encode(std::vector<std::string>{}).value(), "[]");
  EXPECT_EQ(json::Encode(std::vector<std::string>{"x"}).value(), "[\n  \"x\"\n]");
  EXPECT_EQ(json::Encode(std::optional<std::vector<std::string>>{}).value(), "null");
  EXPECT_EQ(json::Encode(Settingsish{}).value(), "{\n  \"autoCache\": true\n}");
}

TEST(JSONWrite, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x8E\xB5",
       "\"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x8E\xB5\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},
      {"\xE2\x82"
       "x",
       R"("\ufffd\ufffdx")"},                                 // each invalid byte on its own
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                   // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    auto got = json::Encode(c.in).value();
    EXPECT_EQ(got, c.want) << c.in;
    // Whatever was written reads back as valid text.
    std::string back;
    EXPECT_TRUE(json::DecodeDocument(got, back)) << got;
  }
}

// Plain ASCII is skipped 16 bytes at a time: every special byte must be found wherever it
// falls relative to those blocks, and an invalid byte appended changes nothing but the end.
TEST(JSONWrite, LongTextEscapesWhereverTheSpecialByteFalls) {
  const std::string specials[] = {"\"",
                                  "\\",
                                  "<",
                                  ">",
                                  "&",
                                  "\n",
                                  std::string(1, '\0'),
                                  "\x1f",
                                  "\xE2\x80\xA8",
                                  "\xE2\x80\xA9",
                                  "\xE2\x82\xAC",
                                  "\xC3\xBC",
                                  "\xF0\x9F\x8E\xB5",
                                  "\x7f"};
  for (const auto& special : specials) {
    // With 0 to 39 leading letters, the first special lands at every offset of a 16-byte block and
    // across more than two blocks. The second special sits 37 bytes after it, so it falls at other
    // offsets as well.
    for (size_t at = 0; at < 40; ++at) {
      std::string text(at, 'a');
      text += special;
      text += std::string(37, 'b');
      text += special;
      auto fast = json::Encode(text).value();
      auto slow = json::Encode(text + "\xFF").value();
      ASSERT_EQ(slow, fast.substr(0, fast.size() - 1) + "\\ufffd\"") << "special at " << at;
      std::string back;
      ASSERT_TRUE(json::DecodeDocument(fast, back));
      // The text holds only valid UTF-8, so the escapes read back to exactly the original bytes,
      // NUL included.
      EXPECT_EQ(back, text) << "special at " << at;
    }
  }
}

// A byte-at-a-time escaper written straight from the rules, to hold the block-wise one
// against: random mixes of plain text, escaped bytes, valid multi-byte sequences and bad
// bytes, at every length around the 16-byte blocks.
std::string SlowQuoted(const std::string& s) {
  // Length of the well-formed UTF-8 sequence at i, or 0. Lead bytes C2–DF take 2 bytes, E0–EF 3
  // and F0–F4 4. lo and hi narrow the second byte after E0, ED, F0 and F4, which rules out
  // overlong forms, surrogates and code points above U+10FFFF. Example: for ED A0 80 the second
  // byte must lie in 80–9F, so A0 fails, and the three bytes then give three replacements. C0 is
  // never a lead byte.
  auto seqLen = [&](size_t i) -> size_t {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i), lo = 0x80, hi = 0xBF;
    size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF)
      n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 3, lo = c == 0xE0 ? 0xA0 : lo, hi = c == 0xED ? 0x9F : hi;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 4, lo = c == 0xF0 ? 0x90 : lo, hi = c == 0xF4 ? 0x8F : hi;
    // The bounds check comes before b(i + 1) is read, so a sequence cut short at the end of s
    // gives 0.
    if (n == 0 || i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return 0;
    }
    return n;
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = seqLen(i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    const char* named = c == '"'    ? "\\\""
                        : c == '\\' ? "\\\\"
                        : c == '\n' ? "\\n"
                        : c == '\r' ? "\\r"
                        : c == '\t' ? "\\t"
                        : c == '\b' ? "\\b"
                        : c == '\f' ? "\\f"
                                    : nullptr;
    if (named != nullptr) {
      out += named;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

TEST(JSONWrite, StringsMatchAByteAtATimeEscaper) {
  const std::string pieces[] = {"a",
                                "bc",
                                "xyz0123",
                                "\"",
                                "\\",
                                "<",
                                "&",
                                "\n",
                                std::string(1, '\0'),
                                "\x1f",
                                "\xC3\xBC",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x8E\xB5",
                                "\xE2\x80\xA8",
                                "\xE2\x80\xA9",
                                "\xFF",
                                "\xC3",
                                "\xE2\x80",
                                "\xED\xA0\x80",
                                "\x7f"};
  // A fixed seed makes every run draw the same texts, so a failure repeats.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t n = rng() % 24;
    for (size_t k = 0; k < n; ++k) {
      // Mostly plain text, so that long runs and block edges occur.
      text += rng() % 3 != 0 ? pieces[rng() % 3] : pieces[rng() % std::size(pieces)];
    }
    ASSERT_EQ(json::Encode(text).value(), SlowQuoted(text)) << ::testing::PrintToString(text);
  }
}

TEST(JSONWrite, MemberNamesEscapedAndRawValuesFollowTheRules) {
  json::Value v = json::Value::object();
  v["<k>"] = "a&b";
  // The raw value mixes integers, the largest uint64, and doubles that need an exponent or have no
  // fraction, as the expected text on the next line shows.
  v["n"] = json::Value::array({1, -2, 18446744073709551615ull, 2.5, 1e21, 1e-7, 123456789.0});
  EXPECT_EQ(
      json::EncodeCompact(v).value(),
      R"({"\u003ck\u003e":"a\u0026b","n":[1,-2,18446744073709551615,2.5,1e+21,1e-7,123456789]})");
}

// Non-finite doubles fail, whether in a field or inside a raw value, and so do times whose UTC
// year lies outside 0 to 9999. 9999-12-31T23:59:59-01:00 is 10000-01-01T00:59:59Z in UTC, one hour
// past the limit.
TEST(JSONWrite, UnencodableValuesAreErrors) {
  struct Case {
    std::string name;
    std::function<core::Result<std::string>()> encode;
    std::string errPart;
  } cases[] = {
      {"NaN", [] { return json::Encode(std::nan("")); }, "NaN"},
      {"infinity", [] { return json::Encode(std::numeric_limits<double>::infinity()); }, "+Inf"},
      {"NaN in a raw value",
       [] {
         return json::EncodeCompact(json::Value::array({1.0, -HUGE_VAL}));
       },
       "-Inf"},
      {"instant after year 9999",
       [] { return json::Encode(*core::Time::Parse("9999-12-31T23:59:59-01:00")); }, "year"},
      {"instant before year 0", [] { return json::Encode(core::Time::FromUnix(-62167219201)); },
       "year"},
  };
  for (const auto& c : cases) {
    auto r = c.encode();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Message().find(c.errPart), std::string::npos)
        << c.name << ": " << r.error().Message();
  }
  // Both ends of the year range are accepted.
  EXPECT_TRUE(json::Encode(*core::Time::Parse("9999-12-31T23:59:59Z")));
  EXPECT_TRUE(json::Encode(*core::Time::Parse("0000-01-01T00:00:00Z")));
}

// A writer with a sink gives the same text, in pieces, whatever falls on a piece's edge
// (long strings, escapes, indentation); the first failure ends the pieces.
TEST(JSONWrite, SinkGetsTheSameTextInPieces) {
  // Text lengths cycle through many values below 1000, and odd records carry list strings a third
  // of a piece long. Together they put strings, escapes and indentation across piece edges.
  std::vector<Rec> doc(400, Base());
  for (size_t i = 0; i < doc.size(); ++i) {
    doc[i].Text = std::string(i * 37 % 1000, 'x') + "<\xE2\x80\xA8\x01>";
    doc[i].List.assign(i % 5, std::string(json::Writer::kPiece / 3 * (i % 2), 'y'));
  }
  auto encoded = json::Encode(doc);
  ASSERT_TRUE(encoded);
  const std::string& whole = *encoded;
  // Guarantees the document spans several pieces, so the sink is called more than once.
  ASSERT_GT(whole.size(), 4 * json::Writer::kPiece);

  std::string joined;
  size_t pieces = 0;
  // When the sink accepts every piece, Finish answers only what was not handed over, here nothing.
  json::Writer w(true, [&](std::string_view piece) -> core::Status {
    ++pieces;
    joined += piece;
    return {};
  });
  auto rest = json::EncodeWith(std::move(w), doc);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
  EXPECT_GT(pieces, 4u);
  EXPECT_TRUE(joined == whole);

  // A sink that fails on its second piece is not called again, and Finish answers its error.
  pieces = 0;
  // The sink fails on its second call; the count proves the Writer stops calling it.
  json::Writer failing(true, [&](std::string_view) -> core::Status {
    if (++pieces == 2) return core::Fail(core::Error("disk full"));
    return {};
  });
  auto failed = json::EncodeWith(std::move(failing), doc);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
  EXPECT_EQ(pieces, 2u);

  // An encoding failure ends the pieces too.
  pieces = 0;
  // A NaN in the middle record fails the encoding, and the low piece count shows writing stopped
  // before the end.
  doc[200].Real = std::nan("");
  json::Writer bad(true, [&](std::string_view) -> core::Status {
    ++pieces;
    return {};
  });
  auto unencodable = json::EncodeWith(std::move(bad), doc);
  ASSERT_FALSE(unencodable);
  EXPECT_NE(unencodable.error().Message().find("NaN"), std::string::npos);
  EXPECT_LT(pieces, whole.size() / json::Writer::kPiece);
}

// Starts from Base() with escape-heavy text, an absent optional that must come back as null, and a
// nanosecond fraction. The record must read back equal, and re-encoding it must give the same text
// byte for byte.
TEST(JSONRoundTrip, RecordSurvivesWriteAndRead) {
  Rec r = Base();
  r.Text = "\xE2\x80\xA8<&>\"\\\x01";
  r.OptInt.reset();
  r.When = *core::Time::Parse("2024-02-29T23:59:59.000000001Z");
  auto text = json::Encode(r).value();
  Rec back;
  ASSERT_TRUE(json::DecodeDocument(text, back));
  EXPECT_TRUE(back == r) << text;
  EXPECT_EQ(json::Encode(back).value(), text);
}

}  // namespace
