#include "app/readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace onyx;

namespace {

TEST(Readiness, StartingThenReady) {
  app::Readiness r;
  EXPECT_EQ(r.Get(), app::Readiness::State::kStarting);
  auto st = r.Check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "app is still starting");
  r.PublishReady();
  EXPECT_EQ(r.Get(), app::Readiness::State::kReady);
  EXPECT_TRUE(r.Check());
  r.PublishFailed(core::Error("too late"));  // ignored
  EXPECT_TRUE(r.Check());
}

TEST(Readiness, FailedKeepsItsErrorForGood) {
  app::Readiness r;
  auto cause = core::Error::Sentinel("address in use");
  r.PublishFailed(core::Error::Wrap("start media server", cause));
  for (int i = 0; i < 3; ++i) {
    auto st = r.Check();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "start media server: address in use");
    EXPECT_TRUE(st.error().Is(cause));
  }
  r.PublishReady();  // a failed start is never retried
  EXPECT_EQ(r.Get(), app::Readiness::State::kFailed);
  r.PublishFailed(core::Error("second"));
  EXPECT_EQ(r.Check().error().Message(), "start media server: address in use");
}

// Readers that see ready also see everything written before publishing (the thread
// sanitizer build checks the ordering; here no reader may see a half-built state).
TEST(Readiness, ReadersSeeTheComponentsWrittenBeforePublishing) {
  app::Readiness r;
  std::vector<std::string> components;  // written by the start-up thread only, before publishing
  std::atomic<bool> bad = false;
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        for (int n = 0; n < 1000000; ++n) {
          auto st = r.Check();
          if (st) {
            if (components.size() != 4) bad = true;
            return;
          }
          if (st.error().Message() != "app is still starting") bad = true;
        }
      });
    }
    std::jthread startup([&] {
      for (const char* c : {"client", "cache", "queue", "media"}) components.push_back(c);
      r.PublishReady();
    });
  }
  EXPECT_FALSE(bad.load());
  EXPECT_TRUE(r.Check());
}

}  // namespace
