/*
 * Table tests for the call and launch messages. Each case is parsed or encoded and compared with
 * the exact text expected, and the input is printed with any failure.
 */
#include "shell/calls.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace onyx::shell {
namespace {

TEST(ParseCallMessage, TakesOpAndArgs) {
  struct Case {
    const char* json;
    const char* op;
    const char* args;
  };
  // Covers args missing, null or before op, unknown members ignored, and non-ASCII and U+2028
  // text, which must come back as raw UTF-8 rather than as escapes.
  const Case cases[] = {
      {R"({"op":"Init","args":[]})", "Init", "[]"},
      {R"({"op":"Init"})", "Init", "[]"},
      {R"({"op":"Init","args":null})", "Init", "[]"},
      {R"({"args":["ab12"],"op":"RecordPlay"})", "RecordPlay", R"(["ab12"])"},
      {R"({"op":"SetAutoCache","args":[false],"extra":1})", "SetAutoCache", "[false]"},
      {R"({"op":"X","args":[{"t":"Grüße \u2028"},1.5,-3,null]})", "X",
       "[{\"t\":\"Grüße \u2028\"},1.5,-3,null]"},
  };
  for (const auto& c : cases) {
    auto call = ParseCallMessage(c.json);
    ASSERT_TRUE(call.has_value()) << c.json << ": " << call.error().Why.Message();
    EXPECT_EQ(call->op, c.op) << c.json;
    EXPECT_EQ(call->argsJSON, c.args) << c.json;
    EXPECT_EQ(call->idJSON, "") << c.json;
  }
}

TEST(ParseCallMessage, KeepsTheIdToEchoInTheAnswer) {
  struct Case {
    const char* json;
    const char* id;
  };
  // In the third case the JSON escape \/ is read as / and written back unescaped.
  const Case cases[] = {
      {R"({"id":7,"op":"Init"})", "7"},
      {R"({"id":"c-1","op":"Init","args":[]})", "\"c-1\""},
      {R"({"op":"Init","id":"<\/script>"})", "\"</script>\""},
  };
  for (const auto& c : cases) {
    auto call = ParseCallMessage(c.json);
    ASSERT_TRUE(call.has_value()) << c.json << ": " << call.error().Why.Message();
    EXPECT_EQ(call->idJSON, c.id) << c.json;
  }
}

TEST(ParseCallMessage, RefusesWhatIsNotACall) {
  // Each is refused at a different check: not JSON, not an object, op missing, of the wrong type
  // or empty, args neither an array nor null, text cut short, invalid UTF-8 in op, and an id that
  // is null or an object.
  const char* bad[] = {
      "",
      "null",
      "\"Init\"",
      "[\"Init\"]",
      "{}",
      "{\"op\":5}",
      "{\"op\":\"\"}",
      "{\"op\":\"X\",\"args\":\"a\"}",
      "{\"op\":\"X\",\"args\":{}}",
      "{\"op\":\"X\"",
      "{\"op\":\"\xff\"}",
      "{\"op\":\"X\",\"id\":null}",
      "{\"op\":\"X\",\"id\":{}}",
  };
  for (const char* json : bad) {
    auto call = ParseCallMessage(json);
    ASSERT_FALSE(call.has_value()) << json;
    // Every refusal, whatever check made it, begins with the same prefix.
    EXPECT_TRUE(call.error().Why.Message().starts_with("bad call: "))
        << call.error().Why.Message();
  }
}

TEST(ParseCallMessage, AnswersABadCallUnderItsId) {
  struct Case {
    const char* json;
    const char* id;  // the id to answer under, "" for none
  };
  // An id is kept once it has been read, even when op or args fail after it. A null id, or one
  // inside text that does not parse, leaves nothing to answer under.
  const Case cases[] = {
      {R"({"id":7})", "7"},
      {R"({"id":"c-1","op":5})", "\"c-1\""},
      {R"({"id":8,"op":"X","args":"a"})", "8"},
      {R"({"id":null,"op":"X"})", ""},
      {R"({"id":9,"op":"X")", ""},  // unreadable: no id either
  };
  for (const auto& c : cases) {
    auto call = ParseCallMessage(c.json);
    ASSERT_FALSE(call.has_value()) << c.json;
    EXPECT_EQ(call.error().IDJSON, c.id) << c.json;
  }
}

TEST(EncodeCallAnswer, ResultOrErrorWithTheIdFirst) {
  using Kind = app::CallOutcome::Kind;
  struct Case {
    app::CallOutcome out;
    std::string_view id;
    std::string want;
  };
  const Case cases[] = {
      {{Kind::kOK, R"({"a":1})", ""}, "", R"({"ok":true,"result":{"a":1}})"},
      {{Kind::kOK, "", ""}, "", R"({"ok":true,"result":null})"},
      {{Kind::kOK, "null", ""}, "7", R"({"id":7,"ok":true,"result":null})"},
      {{Kind::kError, "", "not found on server"},
       "",
       R"({"ok":false,"error":"not found on server"})"},
      {{Kind::kBadCall, "", "bad \"x\"\n"},
       "\"c-1\"",
       R"({"id":"c-1","ok":false,"error":"bad \"x\"\n"})"},
      {{Kind::kInternal, "", "bad \xff"}, "", "{\"ok\":false,\"error\":\"bad \\ufffd\"}"},
  };
  for (const auto& c : cases) {
    CallAnswer a = EncodeCallAnswer(c.out, c.id);
    EXPECT_EQ(a.Text(), c.want);
    // Checking that the answer is valid JSON as well tests how head, result and tail are joined.
    EXPECT_TRUE(nlohmann::json::accept(a.Text())) << a.Text();
  }
  EXPECT_EQ(EncodeCallError("no", "3").Text(), R"({"id":3,"ok":false,"error":"no"})");
}

TEST(LaunchMessage, RoundTripsAndReadsOnlyWhatFits) {
  // Holds a space, UTF-8 bytes and a folder with a backslash, all of which must come back
  // unchanged.
  LaunchMessage sent{{"one", "two words", "gr\xC3\xBC\xC3\x9F"}, "C:\\Users\\x"};
  auto got = ParseLaunchMessage(EncodeLaunchMessage(sent));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Args, sent.Args);
  EXPECT_EQ(got->Cwd, sent.Cwd);

  // Members of the wrong type are dropped, not refused: 5 and null leave args, and a numeric cwd
  // leaves Cwd empty.
  auto partial = ParseLaunchMessage(R"({"args":["a",5,null,"b"],"cwd":7})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(partial->Cwd, "");
  // Empty text, an array, a string and JSON cut short are not launch messages.
  for (const char* bad : {"", "[]", "\"x\"", "{\"args\":"})
    EXPECT_FALSE(ParseLaunchMessage(bad)) << bad;
}

TEST(ParseCallMessage, DeepNestingIsABadCall) {
  // nested(n) gives n opening brackets followed by n closing ones, an array n levels deep.
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The message object is one level; its args may take the other 63.
  auto ok = ParseCallMessage(R"({"op":"X","args":)" + nested(63) + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error().Why.Message();
  EXPECT_EQ(ok->argsJSON, nested(63));
  // 64 is the first depth refused. 5000 and 200000 get the same message, so the depth limit
  // refuses them and not the parser.
  for (size_t levels : {64, 5000, 200000}) {
    auto call = ParseCallMessage(R"({"op":"X","args":)" + nested(levels) + "}");
    ASSERT_FALSE(call.has_value()) << levels;
    EXPECT_EQ(call.error().Why.Message(), "bad call: json: exceeded max depth of 64");
  }
}

}  // namespace
}  // namespace onyx::shell
