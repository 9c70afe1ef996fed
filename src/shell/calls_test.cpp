#include "shell/calls.hpp"

#include <string>

#include <gtest/gtest.h>

namespace onyx::shell {
namespace {

TEST(ParseCallMessage, TakesOpAndArgs) {
  struct Case {
    const char* json;
    const char* op;
    const char* args;
  };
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
    ASSERT_TRUE(call.has_value()) << c.json << ": " << call.error().Message();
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
  const Case cases[] = {
      {R"({"id":7,"op":"Init"})", "7"},
      {R"({"id":"c-1","op":"Init","args":[]})", "\"c-1\""},
      {R"({"op":"Init","id":"<\/script>"})", "\"</script>\""},
  };
  for (const auto& c : cases) {
    auto call = ParseCallMessage(c.json);
    ASSERT_TRUE(call.has_value()) << c.json << ": " << call.error().Message();
    EXPECT_EQ(call->idJSON, c.id) << c.json;
  }
}

TEST(ParseCallMessage, RefusesWhatIsNotACall) {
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
    EXPECT_TRUE(call.error().Message().starts_with("bad call: ")) << call.error().Message();
  }
}

TEST(ParseCallMessage, DeepNestingIsABadCall) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The message object is one level; its args may take the other 63.
  auto ok = ParseCallMessage(R"({"op":"X","args":)" + nested(63) + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->argsJSON, nested(63));
  for (size_t levels : {64, 5000, 200000}) {
    auto call = ParseCallMessage(R"({"op":"X","args":)" + nested(levels) + "}");
    ASSERT_FALSE(call.has_value()) << levels;
    EXPECT_EQ(call.error().Message(), "bad call: json: exceeded max depth of 64");
  }
}

}  // namespace
}  // namespace onyx::shell
