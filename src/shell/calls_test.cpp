#include "shell/calls.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

TEST(CallThreads, RunsCallsAtTheSameTimeAndJoinsThemAll) {
  CallThreads threads;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  constexpr int kCalls = 8;
  std::atomic<int> finished = 0;
  for (int i = 0; i < kCalls; ++i) {
    threads.Start([&](std::uint64_t) {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Only returns once every call is under way: calls that ran one after another would time out.
      bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == kCalls; });
      if (all) ++finished;
    });
  }
  threads.JoinAll();
  EXPECT_EQ(finished.load(), kCalls);
  EXPECT_EQ(threads.Running(), 0u);
}

TEST(CallThreads, ReapJoinsOneFinishedCall) {
  CallThreads threads;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t doneID = 0;
  threads.Start([&](std::uint64_t id) {
    std::lock_guard lock(mu);
    doneID = id;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return doneID != 0; }));
  lock.unlock();
  EXPECT_EQ(threads.Running(), 1u);
  threads.Reap(doneID);
  EXPECT_EQ(threads.Running(), 0u);
  threads.Reap(doneID);  // a second reap does nothing
}

}  // namespace
}  // namespace onyx::shell
