// The program as a process: its command line, one process per data folder, and how browser
// mode stops on a signal.
#ifdef _WIN32
#include <gtest/gtest.h>

// These start the Linux program and stop it with signals. On Windows the
// browser scenarios run OnyxPlayer.exe --browser under Wine instead, and the data-folder
// lock has its own cross-process tests in fsutil.
constexpr const char* kWhy = "drives the program with POSIX processes and signals";
TEST(PlayerProcess, CommandLine) { GTEST_SKIP() << kWhy; }
TEST(PlayerProcess, OneProcessPerDataFolderAndTheLockComesFreeAfterKill9) { GTEST_SKIP() << kWhy; }
TEST(BrowserProcess, StopsPromptlyDuringStartUpAndAnswersTheCallInFlight) { GTEST_SKIP() << kWhy; }
TEST(BrowserProcess, KeepsItsPortFromRunToRun) { GTEST_SKIP() << kWhy; }
TEST(BrowserProcess, ASilentFloodDoesNotStarveThePage) { GTEST_SKIP() << kWhy; }
#else
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/browser/bridge.hpp"
#include "tests/integration/app_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_site.hpp"
#include "tests/support/wait.hpp"

using namespace onyx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

#ifdef ONYX_PLAYER_BIN
// onyxplayer started with args in the current environment. With underWine, OnyxPlayer.exe
// as ONYX_PLAYER_EXE names it, under Wine, when that is set.
std::unique_ptr<support::ChildProcess> Player(const std::vector<std::string>& args,
                                              bool underWine = false) {
  const char* exe = std::getenv("ONYX_PLAYER_EXE");
  auto p = underWine && exe != nullptr && *exe != '\0'
               ? support::ChildProcess::Start(ONYX_WINE_RUN,
                                              [&] {
                                                std::vector<std::string> all = {exe};
                                                all.insert(all.end(), args.begin(), args.end());
                                                return all;
                                              }())
               : support::ChildProcess::Start(ONYX_PLAYER_BIN, args);
  if (!p) throw std::runtime_error(p.error().Message());
  return std::move(*p);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// "http://127.0.0.1:PORT/TOKEN..." taken apart.
struct Origin {
  std::string host;  // "127.0.0.1:PORT"
  std::uint16_t port = 0;
  std::string token;
  explicit Origin(const std::string& url) {
    if (!url.starts_with("http://")) return;
    host = url.substr(7, url.find('/', 7) - 7);
    port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
    token = url.substr(7 + host.size() + 1, 32);
  }
};

std::optional<net::testing::RawResponse> CallOver(const Origin& bridge, const std::string& op) {
  return net::testing::RoundTrip(bridge.port, "POST /" + bridge.token + "/call/" + op +
                                                  " HTTP/1.1\r\nHost: " + bridge.host +
                                                  "\r\nContent-Length: 2\r\n\r\n[]");
}

// Holds n silent connections open to each port and opens a new one whenever a server
// closes one, as a hostile local process would, until destroyed.
class Flood {
 public:
  Flood(std::vector<std::uint16_t> ports, size_t n)
      : thread_([this, ports, n](std::stop_token st) { run(st, ports, n); }) {}
  // Connections the servers have closed so far (each one renewed at once).
  size_t Renewed() const { return renewed_.load(); }

 private:
  void run(std::stop_token st, const std::vector<std::uint16_t>& ports, size_t n) {
    std::vector<std::pair<std::uint16_t, std::unique_ptr<net::testing::RawConn> > > conns;
    for (auto port : ports) {
      for (size_t i = 0; i < n; ++i)
        conns.emplace_back(port, std::make_unique<net::testing::RawConn>(port));
    }
    std::vector<pollfd> fds(conns.size());
    while (!st.stop_requested()) {
      for (size_t i = 0; i < conns.size(); ++i)
        fds[i] = pollfd{static_cast<int>(conns[i].second->Fd()), POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < conns.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char b[64];
        if (fds[i].fd >= 0 && ::recv(fds[i].fd, b, sizeof b, MSG_DONTWAIT) > 0) continue;
        conns[i].second = std::make_unique<net::testing::RawConn>(conns[i].first);
        renewed_.fetch_add(1);
      }
    }
  }
  std::atomic<size_t> renewed_{0};
  std::jthread thread_;
};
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
    auto p = Player(c.args);
    EXPECT_EQ(p->Exit(), c.code);
    std::string out = p->Rest(), err = p->ErrorRest();
    EXPECT_TRUE(out.starts_with(c.out)) << out;
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(err, c.err);
  }
  // Every option the help names is one the program takes.
  std::string text = Player({"--help"})->Rest();
  EXPECT_NE(text.find("--browser"), std::string::npos);
  EXPECT_NE(text.find("--no-open"), std::string::npos);
  EXPECT_NE(text.find("--version"), std::string::npos);
}

TEST(PlayerProcess, OneProcessPerDataFolderAndTheLockComesFreeAfterKill9) {
  itest::DataFolders folders;
  ::setenv("ONYX_PLAYER_SITE_URL", "http://127.0.0.1:9", 1);
  const std::vector<std::string> args = {"--browser", "--no-open"};

  auto first = Player(args);
  std::string url = first->Line();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << first->ErrorRest(1s);

  {
    auto second = Player(args);
    EXPECT_EQ(second->Exit(), 1);
    const std::string said =
        "another instance uses this data folder (" + folders.Config().string() + ")";
    EXPECT_EQ(second->Rest(), "") << "no page of its own";
    EXPECT_NE(second->ErrorRest().find(said), std::string::npos);
    EXPECT_NE(ReadAll(folders.Config() / "app.log").find(said), std::string::npos);
  }
  // Another data folder is another matter.
  {
    itest::DataFolders others;
    auto elsewhere = Player(args);
    EXPECT_TRUE(elsewhere->Line().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(elsewhere->Signal(SIGTERM), 0);
  }
  ::setenv("XDG_CONFIG_HOME", (folders.dir.Path() / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (folders.dir.Path() / "cache").c_str(), 1);
  ::setenv("ONYX_PLAYER_SITE_URL", "http://127.0.0.1:9", 1);

  // Killed outright, the first one leaves nothing that keeps the next one out.
  ASSERT_TRUE(first->Kill());
  auto third = Player(args);
  EXPECT_TRUE(third->Line().starts_with("http://127.0.0.1:")) << third->ErrorRest(1s);
  EXPECT_EQ(third->Signal(SIGTERM), 0);
}

#endif  // ONYX_PLAYER_BIN

namespace {

// Marks what the Hanging bindings tell, among the log's lines.
constexpr const char* kSaid = "said: ";

// Bindings whose start-up hangs, with a call that can only end once the stop hook has run.
// What happens is told on fd, one word a line after kSaid.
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
    std::string line = std::string(kSaid) + what + "\n";
    (void)!::write(fd_, line.data(), line.size());
  }
  int fd_;
  bool heedsCancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The next thing the child said; its log lines, on the same standard error, are passed over.
std::string Said(support::ChildProcess& child) {
  for (;;) {
    std::string line = child.ErrorLine();
    if (line.empty() || line.starts_with(kSaid))
      return line.substr(std::min(line.size(), std::strlen(kSaid)));
  }
}

// Browser mode with Hanging bindings, in this test program started again with the kind of
// start-up in kChildVar; what happens is told on its standard error.
constexpr const char* kChildVar = "ONYX_TEST_HANGING_BROWSER";
const bool kIsChild = [] {
  const char* kind = std::getenv(kChildVar);
  if (kind == nullptr || *kind == '\0') return false;
  Hanging bindings(2, std::string_view(kind) == "heeds");
  std::fflush(stdout);
  ::_exit(shell::browser::Run(bindings, false));
}();

std::unique_ptr<support::ChildProcess> BrowserChild(bool heedsCancel) {
  auto p = support::ChildProcess::Start(support::ChildProcess::Self(), {},
                                        {.env = {{kChildVar, heedsCancel ? "heeds" : "stuck"}}});
  if (!p) throw std::runtime_error(p.error().Message());
  return std::move(*p);
}

}  // namespace

// A stop signal while start-up is still running ends the process after the stop hook,
// whether start-up heeds the cancellation or not, and a call in flight is answered.
TEST(BrowserProcess, StopsPromptlyDuringStartUpAndAnswersTheCallInFlight) {
  for (bool heedsCancel : {true, false}) {
    SCOPED_TRACE(heedsCancel ? "start-up heeds the cancellation" : "start-up is stuck");
    auto child = BrowserChild(heedsCancel);
    std::string url = child->Line();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    ASSERT_EQ(Said(*child), "startup");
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
    ASSERT_EQ(Said(*child), "call");
    int code = child->Signal(SIGTERM, 20s);
    call.join();
    EXPECT_EQ(code, 0) << "it must end, with 0";
    EXPECT_EQ(Said(*child), "shutdown");
    ASSERT_TRUE(reply) << "the call in flight was answered";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"ok":true,"result":"answered after the stop hook"})");
  }
}

#ifdef ONYX_PLAYER_BIN

// Browser mode keeps the page's origin, and with it the page's own settings in the
// browser, from one run to the next.
TEST(BrowserProcess, KeepsItsPortFromRunToRun) {
  itest::DataFolders folders;
  ::setenv("ONYX_PLAYER_SITE_URL", "http://127.0.0.1:9", 1);
  const std::vector<std::string> args = {"--browser", "--no-open"};
  std::vector<Origin> runs;
  for (int i = 0; i < 2; ++i) {
    auto p = Player(args);
    runs.emplace_back(p->Line());
    ASSERT_NE(runs.back().port, 0) << p->ErrorRest(1s);
    // Used, so that the next run finds connections of this one lingering on the port.
    auto r = CallOver(runs.back(), "GetCacheStats");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(p->Signal(SIGTERM), 0);
  }
  EXPECT_EQ(runs[1].port, runs[0].port);
  EXPECT_NE(runs[1].token, runs[0].token) << "the token is new at each start";
}

// A local process without the token that opens many connections and sends nothing keeps
// neither the page's calls nor its audio out: the servers close the connections that have
// waited longest to make room. Set ONYX_PLAYER_EXE to run it against OnyxPlayer.exe under
// Wine. The answers' times are printed; a deadline only bounds failure.
TEST(BrowserProcess, ASilentFloodDoesNotStarveThePage) {
  // Descriptors for the flood on both servers, and the player's own.
  size_t perServer = 1000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = 2 * perServer + 256;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  // Fewer connections than asked for, when the system allows no more, but still many more
  // than a server's 256 places.
  perServer = std::min<size_t>(perServer, (lim.rlim_cur - 256) / 2);
  if (perServer < 400) GTEST_SKIP() << "too few descriptors allowed: " << lim.rlim_cur;

  itest::DataFolders folders;
  support::TestSite site;
  site.On("GET", "/api/tracks?sort=newest&page=1", support::Reply::JSON(itest::TracksPage(1)));
  site.On("/api/stream/t0", [](const support::Request& r) {
    if (r.Header("Range") != "bytes=0-99") return support::Reply::Pattern(100000, "audio/mpeg");
    auto part = support::Reply::Pattern(100, "audio/mpeg");
    part.status = 206;
    part.headers.emplace_back("Content-Range", "bytes 0-99/100000");
    return part;
  });
  ::setenv("ONYX_PLAYER_SITE_URL", site.URL().c_str(), 1);
  auto p = Player({"--browser", "--no-open"}, true);
  const Origin bridge(p->Line(60s));
  ASSERT_NE(bridge.port, 0) << p->ErrorRest(1s);
  std::string mediaBase;
  ASSERT_TRUE(support::Eventually(
      [&] {
        auto r = CallOver(bridge, "Init");
        if (!r) return false;
        auto v = json::Value::parse(r->body)["result"];
        if (v["startupError"] == "") mediaBase = v["mediaBaseURL"].get<std::string>();
        return !mediaBase.empty();
      },
      60s));
  const Origin media(mediaBase);

  Flood flood({bridge.port, media.port}, perServer);
  // Both servers full and closing the oldest as new ones come.
  ASSERT_TRUE(support::Eventually([&] { return flood.Renewed() >= perServer; }, 60s))
      << "the flood never filled the servers";

  std::vector<double> callMs, audioMs;
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int i = 0; i < 10; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto call = CallOver(bridge, "GetCacheStats");
    callMs.push_back(ms(std::chrono::steady_clock::now() - t0));
    ASSERT_TRUE(call) << "bound call " << i;
    EXPECT_EQ(call->status, 200);
    EXPECT_TRUE(call->body.starts_with(R"({"ok":true)")) << call->body;

    t0 = std::chrono::steady_clock::now();
    auto audio = net::testing::RoundTrip(
        media.port, "GET /" + media.token + "/audio/t0 HTTP/1.1\r\nHost: " + media.host +
                        "\r\nRange: bytes=0-99\r\n\r\n");
    audioMs.push_back(ms(std::chrono::steady_clock::now() - t0));
    ASSERT_TRUE(audio) << "audio range request " << i;
    EXPECT_EQ(audio->status, 206);
    EXPECT_EQ(audio->body.size(), 100u);
  }
  auto summary = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return "median " + std::to_string(v[v.size() / 2]) + " ms, max " + std::to_string(v.back()) +
           " ms";
  };
  std::cout << "flood of " << perServer << " silent connections per server, " << flood.Renewed()
            << " closed and renewed: bound call " << summary(callMs) << "; audio range request "
            << summary(audioMs) << std::endl;
}

#endif  // ONYX_PLAYER_BIN
#endif  // _WIN32
