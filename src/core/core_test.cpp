/*
 * Unit tests for the core library: how errors wrap and match sentinels, how contexts cancel, time
 * out and pass this on to derived contexts, how OnDone registrations behave, and the text, random
 * and logging helpers. Each test builds its own contexts from Background, so no state carries
 * between tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

using namespace onyx;
using namespace std::chrono_literals;

// A sentinel matches only itself through any depth of wrapping: a new sentinel with the same text,
// or a plain error, does not.
TEST(Error, SentinelSurvivesWrapping) {
  auto notFound = core::Error::Sentinel("not found on server");
  auto wrapped = core::Wrapf(core::Wrapf(notFound, "download {} {}", "audio", "abc"), "cache");
  EXPECT_EQ(wrapped.Message(), "cache: download audio abc: not found on server");
  EXPECT_TRUE(wrapped.Is(notFound));
  EXPECT_FALSE(wrapped.Is(core::Error::Sentinel("not found on server")));
  EXPECT_FALSE(core::Error("not found on server").Is(notFound));
}

TEST(Context, CancelPropagatesToChildrenAndRunsCallbacksOnce) {
  auto [parent, cancelParent] = core::WithCancel(core::Context::Background());
  auto [child, cancelChild] = core::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = core::WithTimeout(child, 1h);
  std::atomic<int> calls = 0;
  auto reg = grandchild.OnDone([&] { ++calls; });
  EXPECT_FALSE(grandchild.Done());
  // The repeat and the child's own cancel find the nodes already done, so the grandchild's
  // callback runs just once and its reason stays canceled.
  cancelParent();
  cancelParent();
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(core::ErrCanceled()));
  // Registering on a finished context runs at once.
  auto late = grandchild.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DeadlineExceededAndNeverLaterThanParent) {
  auto [parent, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
  // The child's 1h is clipped to the parent's 50ms, so only the parent's timer runs and the child
  // ends through propagation.
  auto [child, cancelChild] = core::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(core::ErrDeadlineExceeded()));
  // A negative timeout gives a deadline already past, so the context is cancelled at once.
  auto [already, c3] = core::WithTimeout(core::Context::Background(), -1s);
  EXPECT_TRUE(already.Done());
}

TEST(Context, WaitEndsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The jthread joins at scope end; WaitFor returns as soon as the other thread's cancel notifies.
  // other is never cancelled, so its wait times out with false.
  std::jthread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(30s));
  auto [other, cancelOther] = core::WithCancel(core::Context::Background());
  EXPECT_FALSE(other.WaitFor(10ms));
}

TEST(Context, ResetRegistrationWaitsForRunningCallback) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::atomic<bool> started = false, finished = false;
  auto reg = std::make_unique<core::Registration>(ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::jthread t([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  // The callback is running on t at this point, so destroying the registration must block until it
  // finishes, about 50ms later.
  reg.reset();
  EXPECT_TRUE(finished.load());
}

TEST(Quote, EscapesLikeTheMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\n", R"("line\n")"},
      {"tab\there", R"("tab\there")"},
      {std::string("\x01", 1), R"("\x01")"},
      {"\xff", R"("\xff")"},
      {"Grüße", "\"Grüße\""},
      {"", "\"\""},
  };
  // The empty string gives just two quotes; printable non-ASCII text passes unchanged while
  // control and invalid bytes become \x escapes.
  for (auto& c : cases) EXPECT_EQ(core::Quote(c.in), c.want) << c.in;
}

// 16 random bytes as two lowercase hex digits each give 32 characters.
TEST(Random, HexHasRequestedLengthAndVaries) {
  auto a = core::RandomHex(16), b = core::RandomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Log, CaptureSeesMessagesWithoutDoubleLineFeed) {
  log::Capture cap;
  log::Printf("cache: {} files", 3);
  // The text already ends in a newline; the capture expects a single line without it.
  log::Line("ends with newline\n");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "cache: 3 files");
  EXPECT_EQ(lines[1], "ends with newline");
}

// Each case runs under SCOPED_TRACE so a failure names its case.
TEST(Context, DerivationRules) {
  struct Case {
    std::string name;
    std::function<void()> run;
  } cases[] = {
      {"cancelling a child leaves the parent",
       [] {
         auto [parent, cancelParent] = core::WithCancel(core::Context::Background());
         auto [child, cancelChild] = core::WithCancel(parent);
         cancelChild();
         EXPECT_TRUE(child.Done());
         EXPECT_FALSE(parent.Done());
         EXPECT_FALSE(parent.Err().has_value());
       }},
      {"a child of an ended parent is born ended, with the parent's reason",
       [] {
         auto [parent, cancel] = core::WithTimeout(core::Context::Background(), -1s);
         auto [child, cancelChild] = core::WithCancel(parent);
         EXPECT_TRUE(child.Done());
         EXPECT_TRUE(child.Err()->Is(core::ErrDeadlineExceeded()));
       }},
      {"a shorter child deadline ends the child only",
       [] {
         auto [parent, cancel] = core::WithTimeout(core::Context::Background(), 1h);
         auto [child, cancelChild] = core::WithTimeout(parent, 20ms);
         EXPECT_LT(*child.Deadline(), *parent.Deadline());
         EXPECT_TRUE(child.WaitFor(30s));
         EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
         EXPECT_FALSE(parent.Done());
       }},
      {"a cancelled callback registration never runs",
       [] {
         auto [ctx, cancel] = core::WithCancel(core::Context::Background());
         bool ran = false;
         {
           // reg is destroyed at the end of this block, removing the callback before cancel runs.
           auto reg = ctx.OnDone([&] { ran = true; });
         }
         cancel();
         EXPECT_FALSE(ran);
       }},
      {"background never ends",
       [] {
         // Background has no cancel function and no deadline, so nothing can end it and WaitFor
         // times out.
         auto bg = core::Context::Background();
         EXPECT_FALSE(bg.Done());
         EXPECT_FALSE(bg.Deadline().has_value());
         EXPECT_FALSE(bg.WaitFor(1ms));
       }},
      {"cancel after the deadline keeps the first reason",
       [] {
         auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 1ms);
         EXPECT_TRUE(ctx.WaitFor(30s));
         // The deadline has already ended the context, so this cancel changes nothing and the
         // first reason stays.
         cancel();
         EXPECT_TRUE(ctx.Err()->Is(core::ErrDeadlineExceeded()));
         EXPECT_FALSE(ctx.Err()->Is(core::ErrCanceled()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(Error, WrapKeepsTheCauseRecognisable) {
  auto cause = core::Error("No space left on device");
  // Cause returns the error one wrap level down, not the root cause.
  auto e = core::Wrapf(core::Error::Wrap("write /x/.a.1.tmp", cause), "open play queue");
  EXPECT_EQ(e.Message(), "open play queue: write /x/.a.1.tmp: No space left on device");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "write /x/.a.1.tmp: No space left on device");
  EXPECT_TRUE(e.Is(cause));  // by message, as it is no sentinel
  EXPECT_TRUE(e.Is(core::ErrCanceled()) == false);
  EXPECT_EQ(fmt::format("{}", e), e.Message());
}

