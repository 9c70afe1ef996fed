// The program as a process: its command line, one process per data folder, and how browser
// mode stops on a signal.
#ifdef _WIN32
#include <gtest/gtest.h>

// These start the Linux program with posix_spawn and stop it with signals. On Windows the
// browser scenarios run OnyxPlayer.exe --browser under Wine instead, and the data-folder
// lock has its own cross-process tests in fsutil.
constexpr const char* kWhy = "drives the program with POSIX processes and signals";
TEST(PlayerProcess, CommandLine) { GTEST_SKIP() << kWhy; }
TEST(PlayerProcess, OneProcessPerDataFolderAndTheLockComesFreeAfterKill9) { GTEST_SKIP() << kWhy; }
TEST(BrowserProcess, StopsPromptlyDuringStartUpAndAnswersTheCallInFlight) { GTEST_SKIP() << kWhy; }
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "net/test_client.hpp"
#include "shell/browser/bridge.hpp"
#include "tests/integration/app_fixture.hpp"

extern char** environ;

using namespace onyx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads what a pipe delivers, a line at a time, waiting at most timeout for each.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The next line without its line feed; empty when none came in time or the pipe closed.
  std::string Line(std::chrono::milliseconds timeout = 20s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!fill(until)) return {};
    }
  }
  // Everything up to the end of the stream (or the timeout).
  std::string Rest(std::chrono::milliseconds timeout = 20s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (fill(until)) {
    }
    return std::exchange(buf_, {});
  }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[4096];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// Waits up to timeout for pid to end; its wait status, or -1 if it is still running.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 || std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

// The exit code of a process that ended normally, or -1.
int ExitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

#ifdef ONYX_PLAYER_BIN
// onyxplayer started with args in the current environment, its output on pipes.
struct Player {
  pid_t pid = -1;
  std::unique_ptr<PipeReader> out, err;

  explicit Player(const std::vector<std::string>& args) {
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<std::string> all = {ONYX_PLAYER_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, ONYX_PLAYER_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(o[1]);
    ::close(e[1]);
    out = std::make_unique<PipeReader>(o[0]);
    err = std::make_unique<PipeReader>(e[0]);
    if (rc != 0) throw std::runtime_error("spawn onyxplayer");
  }
  ~Player() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Waits for the end; the exit code, -1 when it did not end in time or ended by a signal.
  int Exit(std::chrono::milliseconds timeout = 30s) {
    int status = WaitExit(pid, timeout);
    if (status >= 0) pid = -1;
    return ExitCode(status);
  }
  int Signal(int sig, std::chrono::milliseconds timeout = 30s) {
    ::kill(pid, sig);
    return Exit(timeout);
  }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
#endif

}  // namespace

#ifdef ONYX_PLAYER_BIN

TEST(PlayerProcess, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // the start of standard output
    std::string err;  // all of standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: onyxplayer [--browser [--no-open]]\n", ""},
      {{"-h"}, 0, "Usage: onyxplayer", ""},
      {{"--browser", "--help"}, 0, "Usage: onyxplayer", ""},
      {{"--version"}, 0, "OnyxPlayer 1.0.0\n", ""},
      {{"--bogus"}, 2, "", "onyxplayer: unknown option --bogus (see onyxplayer --help)\n"},
      {{"--browser", "-x"}, 2, "", "onyxplayer: unknown option -x (see onyxplayer --help)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Player p(c.args);
    EXPECT_EQ(p.Exit(), c.code);
    std::string out = p.out->Rest(), err = p.err->Rest();
    EXPECT_TRUE(out.starts_with(c.out)) << out;
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(err, c.err);
  }
  // Every option the help names is one the program takes.
  Player help({"--help"});
  std::string text = help.out->Rest();
  EXPECT_NE(text.find("--browser"), std::string::npos);
  EXPECT_NE(text.find("--no-open"), std::string::npos);
  EXPECT_NE(text.find("--version"), std::string::npos);
}

TEST(PlayerProcess, OneProcessPerDataFolderAndTheLockComesFreeAfterKill9) {
  itest::DataFolders folders;
  ::setenv("ONYX_PLAYER_SITE_URL", "http://127.0.0.1:9", 1);
  const std::vector<std::string> args = {"--browser", "--no-open"};

  auto first = std::make_unique<Player>(args);
  std::string url = first->out->Line();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << first->err->Rest(1s);

  {
    Player second(args);
    EXPECT_EQ(second.Exit(), 1);
    const std::string said =
        "another instance uses this data folder (" + folders.Config().string() + ")";
    EXPECT_EQ(second.out->Rest(), "") << "no page of its own";
    EXPECT_NE(second.err->Rest().find(said), std::string::npos);
    EXPECT_NE(ReadAll(folders.Config() / "app.log").find(said), std::string::npos);
  }
  // Another data folder is another matter.
  {
    itest::DataFolders others;
    Player elsewhere(args);
    EXPECT_TRUE(elsewhere.out->Line().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(elsewhere.Signal(SIGTERM), 0);
  }
  ::setenv("XDG_CONFIG_HOME", (folders.dir.Path() / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (folders.dir.Path() / "cache").c_str(), 1);
  ::setenv("ONYX_PLAYER_SITE_URL", "http://127.0.0.1:9", 1);

  // Killed outright, the first one leaves nothing that keeps the next one out.
  ::kill(first->pid, SIGKILL);
  ASSERT_NE(WaitExit(first->pid, 10s), -1);
  first->pid = -1;
  Player third(args);
  EXPECT_TRUE(third.out->Line().starts_with("http://127.0.0.1:")) << third.err->Rest(1s);
  EXPECT_EQ(third.Signal(SIGTERM), 0);
}

#endif  // ONYX_PLAYER_BIN

namespace {

// Bindings whose start-up hangs, with a call that can only end once the stop hook has run.
// What happens is told on a pipe, one word a line.
class Hanging final : public app::Bindings {
 public:
  Hanging(int fd, bool heedsCancel) : fd_(fd), heedsCancel_(heedsCancel) {}

  void Startup(const core::Context& ctx, app::Shell*) override {
    say("startup");
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    // Either until the shell cancels it, or for good (stuck where no cancellation reaches).
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return heedsCancel_ && ctx.Done(); });
  }
  void Shutdown() override {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    say("shutdown");
  }
  void SecondLaunch(const std::vector<std::string>&, const std::string&) override {}
  app::CallOutcome Call(std::string_view op, std::string_view) override {
    if (op != "Slow") return {app::CallOutcome::Kind::kBadCall, "null", "no such call"};
    say("call");
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_; });
    return {app::CallOutcome::Kind::kOK, "\"answered after the stop hook\"", {}};
  }

 private:
  void say(const char* what) {
    std::string line = std::string(what) + "\n";
    (void)!::write(fd_, line.data(), line.size());
  }
  int fd_;
  bool heedsCancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Browser mode run in a child process with Hanging bindings.
struct BrowserChild {
  pid_t pid = -1;
  std::unique_ptr<PipeReader> out, said;

  explicit BrowserChild(bool heedsCancel) {
    int o[2], s[2];
    if (::pipe(o) != 0 || ::pipe(s) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(o[1], 1);
      ::close(o[0]);
      ::close(s[0]);
      Hanging bindings(s[1], heedsCancel);
      ::_exit(shell::browser::Run(bindings, false));
    }
    ::close(o[1]);
    ::close(s[1]);
    out = std::make_unique<PipeReader>(o[0]);
    said = std::make_unique<PipeReader>(s[0]);
  }
  ~BrowserChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

// A stop signal while start-up is still running ends the process after the stop hook,
// whether start-up heeds the cancellation or not, and a call in flight is answered.
TEST(BrowserProcess, StopsPromptlyDuringStartUpAndAnswersTheCallInFlight) {
  for (bool heedsCancel : {true, false}) {
    SCOPED_TRACE(heedsCancel ? "start-up heeds the cancellation" : "start-up is stuck");
    BrowserChild child(heedsCancel);
    std::string url = child.out->Line();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    ASSERT_EQ(child.said->Line(), "startup");
    // "http://127.0.0.1:PORT/TOKEN/"
    std::string host = url.substr(7, url.find('/', 7) - 7);
    std::string token = url.substr(7 + host.size() + 1, 32);
    auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));

    std::optional<net::testing::RawResponse> reply;
    std::jthread call([&] {
      reply =
          net::testing::RoundTrip(port, "POST /" + token + "/call/Slow HTTP/1.1\r\nHost: " + host +
                                            "\r\nContent-Length: 2\r\n\r\n[]");
    });
    ASSERT_EQ(child.said->Line(), "call");
    ::kill(child.pid, SIGTERM);
    int status = WaitExit(child.pid, 20s);
    call.join();
    if (status >= 0) child.pid = -1;
    EXPECT_EQ(ExitCode(status), 0) << "it must end, with 0";
    EXPECT_EQ(child.said->Line(), "shutdown");
    ASSERT_TRUE(reply) << "the call in flight was answered";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"ok":true,"result":"answered after the stop hook"})");
  }
}
#endif
