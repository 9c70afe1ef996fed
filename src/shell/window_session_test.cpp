#include "shell/window_session.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace onyx::shell {
namespace {

// The application's side: records where and with what each hook ran.
class RecordingBindings final : public app::Bindings {
 public:
  void Startup(const core::Context&, app::Shell* shell) override {
    std::lock_guard lock(mu);
    startupShell = shell;
    startupThread = std::this_thread::get_id();
  }
  void Shutdown() override {
    std::lock_guard lock(mu);
    ++shutdowns;
  }
  void SecondLaunch(const std::vector<std::string>& args, const std::string& cwd) override {
    std::lock_guard lock(mu);
    launches.push_back(args);
    launchCwd = cwd;
  }
  app::CallOutcome Call(std::string_view op, std::string_view argsJSON) override {
    {
      std::lock_guard lock(mu);
      callThread = std::this_thread::get_id();
    }
    if (op == "Fail") return {app::CallOutcome::Kind::kError, "", "it failed"};
    return {app::CallOutcome::Kind::kOK, std::string(argsJSON), ""};
  }

  std::mutex mu;
  app::Shell* startupShell = nullptr;
  std::thread::id startupThread;
  std::thread::id callThread;
  int shutdowns = 0;
  std::vector<std::vector<std::string>> launches;
  std::string launchCwd;
};

// A window shell whose "window thread" is the test's own thread: work handed to it waits in
// a queue until the test runs it.
class QueueSession final : public WindowSession {
 public:
  explicit QueueSession(app::Bindings& bindings) : WindowSession(bindings, nullptr) {}

  void EmitEvent(std::string_view name, const std::string& payloadJSON) override {
    events.push_back(std::string(name) + " " + payloadJSON);
  }
  void OpenURL(const std::string& url) override { opened.push_back(url); }
  void RestoreAndShow() override { ++restored; }

  // Waits until n items are queued, then runs everything queued.
  bool RunQueued(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return queue_.size() >= n; })) {
      return false;
    }
    auto work = std::move(queue_);
    queue_.clear();
    lock.unlock();
    for (auto& fn : work) fn();
    return true;
  }

  using WindowSession::findAsset_;
  using WindowSession::HandOverSecondLaunch;
  using WindowSession::StartApplication;
  using WindowSession::StartCall;
  using WindowSession::StopApplication;
  using WindowSession::windowOpened_;

  std::vector<std::string> events;
  std::vector<std::string> opened;
  int restored = 0;

 private:
  void OnWindowThread(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

TEST(WindowSession, CallsRunOnTheirOwnThreadAndAreAnsweredOnTheWindowThread) {
  RecordingBindings bindings;
  QueueSession session(bindings);
  struct Case {
    const char* op;
    app::CallOutcome::Kind kind;
    const char* result;
    const char* error;
  };
  const Case cases[] = {
      {"Echo", app::CallOutcome::Kind::kOK, R"(["a",1])", ""},
      {"Fail", app::CallOutcome::Kind::kError, "", "it failed"},
  };
  for (const auto& c : cases) {
    std::vector<app::CallOutcome> answers;
    std::thread::id answerThread;
    auto started =
        session.StartCall(CallMessage{c.op, R"(["a",1])", "7"}, [&](const app::CallOutcome& out) {
          answers.push_back(out);
          answerThread = std::this_thread::get_id();
        });
    ASSERT_TRUE(started.has_value()) << c.op;
    ASSERT_TRUE(session.RunQueued(1)) << c.op << ": no answer was handed to the window thread";
    ASSERT_EQ(answers.size(), 1u) << c.op;
    EXPECT_EQ(answers[0].kind, c.kind) << c.op;
    EXPECT_EQ(answers[0].resultJSON, c.result) << c.op;
    EXPECT_EQ(answers[0].error, c.error) << c.op;
    EXPECT_EQ(answerThread, std::this_thread::get_id()) << c.op;
    std::lock_guard lock(bindings.mu);
    EXPECT_NE(bindings.callThread, std::this_thread::get_id()) << c.op;
  }
  session.StopApplication();
}

TEST(WindowSession, FindsTheEmbeddedPageWithoutALookupOfItsOwn) {
  RecordingBindings bindings;
  QueueSession session(bindings);
  ASSERT_TRUE(session.findAsset_);
  EXPECT_EQ(session.findAsset_(""), FindAsset(""));
}

// Start, a second launch, services through the port, stop: the stop hook runs only for a
// window that opened, and afterwards the port drops what still arrives.
TEST(WindowSession, RunsTheApplicationsHooksAndDetachesWhenStopped) {
  for (bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "window opened" : "window never opened");
    RecordingBindings bindings;
    QueueSession session(bindings);
    session.windowOpened_ = opened;
    session.StartApplication();

    ShellPort& port = ShellPort::Get();
    port.EmitEvent("cache:track", R"("t1")");
    port.OpenURL("https://example.com/");
    port.RestoreAndShow();
    EXPECT_EQ(session.events, std::vector<std::string>{R"(cache:track "t1")"});
    EXPECT_EQ(session.opened, std::vector<std::string>{"https://example.com/"});
    EXPECT_EQ(session.restored, 1);

    session.HandOverSecondLaunch({"one", "two words"}, "/somewhere");
    ASSERT_TRUE(session.RunQueued(1));  // the hand-over's thread is reaped on the window thread

    session.StopApplication();
    {
      std::lock_guard lock(bindings.mu);
      EXPECT_EQ(bindings.startupShell, &port);
      EXPECT_NE(bindings.startupThread, std::this_thread::get_id());
      EXPECT_EQ(bindings.shutdowns, opened ? 1 : 0);
      ASSERT_EQ(bindings.launches.size(), 1u);
      EXPECT_EQ(bindings.launches[0], (std::vector<std::string>{"one", "two words"}));
      EXPECT_EQ(bindings.launchCwd, "/somewhere");
    }

    port.EmitEvent("late", "1");
    port.OpenURL("https://example.com/late");
    port.RestoreAndShow();
    EXPECT_EQ(session.events.size(), 1u);
    EXPECT_EQ(session.opened.size(), 1u);
    EXPECT_EQ(session.restored, 1);
  }
}

// A start hook held where no cancellation reaches (a stuck disk, say).
class StuckStartup final : public app::Bindings {
 public:
  void Startup(const core::Context&, app::Shell*) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  void Shutdown() override {
    std::lock_guard lock(mu_);
    ++shutdowns;
  }
  void SecondLaunch(const std::vector<std::string>&, const std::string&) override {}
  app::CallOutcome Call(std::string_view, std::string_view) override { return {}; }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int shutdowns = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Closing the window while start-up is stuck ends the process after the stop hook, rather
// than leave it running without a window and holding the single instance.
TEST(WindowSessionDeathTest, AStuckStartHookEndsTheProcessWhenTheWindowCloses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StuckStartup bindings;
  QueueSession session(bindings);
  session.windowOpened_ = true;
  session.StartApplication();
  EXPECT_EXIT(session.StopApplication(), ::testing::ExitedWithCode(0),
              "start-up has not ended; exiting without it");
  // This process goes on: once the hook ends, stopping waits for it as usual.
  bindings.Release();
  session.StopApplication();
  EXPECT_EQ(bindings.shutdowns, 1);
}

}  // namespace
}  // namespace onyx::shell
