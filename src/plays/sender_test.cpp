// The sender's timing and cancellation, against a scripted Reporter so that each moment
// (a report in flight, a deadline between two reports) can be held still.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "plays/queue.hpp"
#include "tests/support/plays_fixture.hpp"

namespace onyx::plays {
namespace {

using namespace testing;

struct Fixture {
  TempDir Dir;
  std::shared_ptr<FakeReporter> Reporter = std::make_shared<FakeReporter>();
  Recorder Rec;
  std::unique_ptr<Queue> Q;

  explicit Fixture(std::vector<std::string> ids = {}, Options opts = {}) {
    if (!ids.empty()) {
      FileFormat f;
      for (std::uint64_t i = 0; i < ids.size(); ++i)
        f.Entries.push_back(Entry{i, ids[i], core::Time::Now()});
      WriteFile(Dir / "plays-queue.json", json::Encode(f).value());
    }
    auto r = Queue::Open(Dir / "plays-queue.json", Reporter, Rec.Callback(), opts);
    if (!r) throw std::runtime_error(r.error().Message());
    Q = std::move(*r);
  }
  std::vector<std::string> Left() { return TrackIDs(QueueTestPeer::entries(*Q)); }
};

TEST(Sender, PassEndedByTheTokenBetweenTwoReportsChangesNothing) {
  struct Case {
    const char* Name;
    bool ByDeadline;
  };
  for (const Case c : {Case{"cancelled", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.Name);
    Fixture f({"a1", "b2", "c3"});
    QueueTestPeer::setError(*f.Q, "earlier failure");
    auto events = f.Rec.Count();
    auto pass = c.ByDeadline ? core::WithTimeout(core::Context::Background(), 200ms)
                             : core::WithCancel(core::Context::Background());
    // The first report gets through; the pass's token ends while it is under way.
    f.Reporter->SetAnswer([&](const core::Context& rctx, std::string_view) -> core::Result<bool> {
      if (c.ByDeadline) {
        rctx.Wait();
      } else {
        pass.cancel();
      }
      return true;
    });
    f.Q->Flush(pass.ctx);
    EXPECT_EQ(f.Reporter->Calls(), std::vector<std::string>{"a1"});
    EXPECT_EQ(f.Left(), (std::vector<std::string>{"b2", "c3"}));
    EXPECT_EQ(f.Q->Status().LastError, "earlier failure");
    EXPECT_EQ(f.Rec.Count(), events + 1) << "only the removal is announced";
  }
}

TEST(Sender, CancellationOrDeadlineDuringAReportIsAFailedReport) {
  struct Case {
    const char* Name;
    bool Cancel;
    std::chrono::milliseconds ReportTimeout;
    std::string Want;
  };
  // The cancelled case's deadline is far off, so that on a busy machine a late canceller
  // cannot lose the race to it.
  for (const auto& c : {Case{"cancelled", true, std::chrono::hours(1), "context canceled"},
                        Case{"report deadline", false, 100ms, "context deadline exceeded"}}) {
    SCOPED_TRACE(c.Name);
    Options opts;
    opts.ReportTimeout = c.ReportTimeout;
    Fixture f({"a1", "b2"}, opts);
    f.Reporter->SetAnswer([](const core::Context& rctx, std::string_view) -> core::Result<bool> {
      rctx.Wait();
      return core::Fail(*rctx.Err());
    });
    auto pass = core::WithCancel(core::Context::Background());
    std::jthread canceller;
    if (c.Cancel) {
      canceller = std::jthread([&] {
        f.Reporter->WaitCalls(1);
        pass.cancel();
      });
    }
    log::Capture cap;
    f.Q->Flush(pass.ctx);
    EXPECT_EQ(f.Reporter->Calls(), std::vector<std::string>{"a1"})
        << "the pass ends at the failure";
    EXPECT_EQ(f.Q->Status().LastError, c.Want);
    EXPECT_EQ(cap.Lines(), std::vector<std::string>{"plays: send failed, will retry: " + c.Want});
    EXPECT_EQ(f.Left(), (std::vector<std::string>{"a1", "b2"}));
  }
}

TEST(Sender, EmptyPassMakesNoRequestAndKeepsTheError) {
  Fixture f;
  QueueTestPeer::setError(*f.Q, "earlier failure");
  auto events = f.Rec.Count();
  f.Q->Flush(core::Context::Background());
  EXPECT_TRUE(f.Reporter->Calls().empty());
  EXPECT_EQ(f.Q->Status().LastError, "earlier failure");
  EXPECT_EQ(f.Rec.Count(), events);
}

TEST(Sender, RunPassesAtOnceThenOnTicksAndStopsWhenCancelled) {
  Options opts;
  opts.TickPeriod = 100ms;
  Fixture f({"a1"}, opts);
  f.Reporter->SetAnswer(
      [](const core::Context&, std::string_view) -> core::Result<bool> { return false; });
  auto start = std::chrono::steady_clock::now();
  Runner run(*f.Q);
  ASSERT_TRUE(f.Reporter->WaitCalls(1));
  // Ticks keep offering the uncounted play, once per pass.
  ASSERT_TRUE(f.Reporter->WaitCalls(3));
  EXPECT_EQ(f.Left(), std::vector<std::string>{"a1"});
  auto times = f.Reporter->Times();
  EXPECT_GE(times[2] - start, 2 * 100ms) << "passes come with ticks, not in a tight loop";
  run.Stop();
  auto n = f.Reporter->Calls().size();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(f.Reporter->Calls().size(), n) << "no pass after Run returned";
}

TEST(Sender, FirstPassDoesNotWaitForTheTimer) {
  Fixture f({"a1", "b2"}, Options{.TickPeriod = std::chrono::hours(1)});
  Runner run(*f.Q);
  ASSERT_TRUE(f.Rec.WaitFor([](const Status& s) { return s.Pending == 0; }));
  EXPECT_EQ(f.Reporter->Calls(), (std::vector<std::string>{"a1", "b2"}));
}

// Every report waits for the gate and is then not counted, so each pass makes exactly one
// request: passes can be counted.
void HoldEveryReport(Fixture& f, Gate& gate) {
  f.Reporter->SetAnswer([&gate](const core::Context& rctx, std::string_view) -> core::Result<bool> {
    gate.Wait(rctx);
    return false;
  });
}

TEST(Sender, WakeUpsDuringAPassMergeIntoOne) {
  Fixture f({"same"}, Options{.TickPeriod = std::chrono::hours(1)});
  Gate gate;
  HoldEveryReport(f, gate);
  Runner run(*f.Q);
  ASSERT_TRUE(f.Reporter->WaitCalls(1));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.Q->Add("same"));
  f.Q->Kick();
  gate.Open();
  ASSERT_TRUE(f.Reporter->WaitCalls(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.Reporter->Calls().size(), 2u) << "one more pass for all the wake-ups, not one each";
  EXPECT_EQ(f.Q->Status().Pending, 21);
}

TEST(Sender, TicksMissedDuringALongPassGiveOneMorePass) {
  constexpr auto kPeriod = 200ms;
  Fixture f({"same"}, Options{.TickPeriod = kPeriod});
  Gate gate;
  HoldEveryReport(f, gate);
  Runner run(*f.Q);
  ASSERT_TRUE(f.Reporter->WaitCalls(1));
  std::this_thread::sleep_for(kPeriod * 6);  // six ticks fall during the pass
  auto released = std::chrono::steady_clock::now();
  gate.Open();
  ASSERT_TRUE(f.Reporter->WaitCalls(2)) << "the waiting tick starts a pass at once";
  std::this_thread::sleep_for(kPeriod / 2);
  // Within half a period after the release: the held tick's pass, and at most one
  // scheduled tick; never one per missed tick. (A slow machine only makes it fewer.)
  size_t soon = 0;
  for (auto t : f.Reporter->Times()) soon += t >= released && t < released + kPeriod / 2;
  EXPECT_LE(soon, 2u);
}

// While Run's pass is in the middle of a report, the shutdown pass waits for it and then
// finds only what is left, so no play is reported twice.
TEST(Sender, ShutdownPassWaitsForTheRunningPass) {
  Fixture f({"a1", "b2", "c3"}, Options{.TickPeriod = std::chrono::hours(1)});
  Gate gate;
  f.Reporter->SetAnswer([&](const core::Context& rctx, std::string_view id) -> core::Result<bool> {
    if (id == "a1") gate.Wait(rctx);
    return true;
  });
  Runner run(*f.Q);
  ASSERT_TRUE(f.Reporter->WaitCalls(1));
  std::jthread shutdown([&] {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kShutdownPass);
    f.Q->Flush(ctx);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.Reporter->Calls().size(), 1u)
      << "the shutdown pass must not start beside the running one";
  gate.Open();
  shutdown.join();
  EXPECT_EQ(f.Reporter->Calls(), (std::vector<std::string>{"a1", "b2", "c3"}));
  EXPECT_EQ(f.Q->Status().Pending, 0);
}

// If the running pass outlasts the shutdown deadline, the shutdown pass gives up without
// a request; the plays stay queued for the next start.
TEST(Sender, ShutdownPassGivesUpAtItsDeadline) {
  Fixture f({"a1", "b2"}, Options{.TickPeriod = std::chrono::hours(1)});
  f.Reporter->SetAnswer([](const core::Context& rctx, std::string_view) -> core::Result<bool> {
    rctx.Wait();  // a site that never answers
    return core::Fail(*rctx.Err());
  });
  Runner run(*f.Q);
  ASSERT_TRUE(f.Reporter->WaitCalls(1));
  auto t0 = std::chrono::steady_clock::now();
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
    f.Q->Flush(ctx);
  }
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(f.Reporter->Calls().size(), 1u);
  run.Stop();  // cancels the report under way
  EXPECT_EQ(f.Left(), (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(TrackIDs(MustReadFile(f.Dir / "plays-queue.json")),
            (std::vector<std::string>{"a1", "b2"}));
}

}  // namespace
}  // namespace onyx::plays
