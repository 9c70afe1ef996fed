#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "fsutil/fsutil.hpp"
#include "plays/queue.hpp"
#include "tests/integration/app_fixture.hpp"
#include "tests/support/env.hpp"
#include "tests/support/http_client.hpp"

using namespace onyx;
using namespace std::chrono_literals;

TEST(AppShutdown, UnreachableSiteStillStopsWithinTheDeadlinesAndKeepsPlays) {
  itest::DataFolders folders;
  support::TestSite site;
  // The site takes every play report and never answers within the deadlines.
  auto hang = support::Reply::JSON(R"({"ok":true,"counted":true})");
  hang.headerDelay = 60s;
  site.On("POST", "/api/tracks/aa1/play", hang);
  site.On("POST", "/api/tracks/bb2/play", hang);
  itest::RecordingShell shell;
  app::App a;
  itest::StartApp(a, site.URL(), &shell, core::Context::Background());
  ASSERT_TRUE(a.Ops().RecordPlay("aa1"));
  ASSERT_TRUE(a.Ops().RecordPlay("bb2"));
  ASSERT_TRUE(site.WaitForRequests(1, 10s));

  auto start = std::chrono::steady_clock::now();
  a.Shutdown();
  auto took = std::chrono::steady_clock::now() - start;
  // 5 s for the last queue pass plus 2 s for the media server, with room for a slow machine.
  EXPECT_LT(took, 12s);

  plays::FileFormat file;
  ASSERT_TRUE(*fsutil::ReadJSON(folders.Config() / "plays-queue.json", file));
  ASSERT_EQ(file.Entries.size(), 2u);
  EXPECT_EQ(file.Entries[0].TrackID, "aa1");
  EXPECT_EQ(file.Entries[1].TrackID, "bb2");
}

TEST(AppShutdown, EndsWithinItsLimitsWhateverTheMediaRequestsWaitFor) {
  itest::DataFolders folders;
  support::TestSite site;
  auto stalledMidBody = support::Reply::Pattern(400000, "audio/mpeg");
  stalledMidBody.midBodyDelay = 60s;
  auto silent = support::Reply::Pattern(4000, "image/png");
  silent.headerDelay = 60s;
  site.On("/api/stream/slow", stalledMidBody);
  site.On("/api/stream/fifo", support::Reply::Pattern(4000, "audio/mpeg"));
  site.On("/api/cover/late", silent);
  itest::RecordingShell shell;
  auto a = std::make_unique<app::App>();
  itest::StartApp(*a, site.URL(), &shell, core::Context::Background());
  ASSERT_TRUE(a->Ready());

  // A big cached track for a page that stops reading, and a FIFO where a track should be.
  std::string big(32 << 20, 'x');
  std::ofstream(folders.Cache() / "audio" / "big.mp3", std::ios::binary) << big;
  support::MakeFifo(folders.Cache() / "audio" / "fifo.mp3");

  std::string base = a->Ops().Init().MediaBaseURL;  // http://127.0.0.1:PORT/TOKEN
  auto slash = base.find('/', 7);
  std::string host = base.substr(7, slash - 7), token = base.substr(slash + 1);
  auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
  auto get = [&](std::string_view path) {
    return net::testing::Request("GET", "/" + token + std::string(path), host);
  };
  net::testing::RawConn notReading(port, 4096), midBody(port), noHeaders(port), fifo(port);
  ASSERT_TRUE(notReading.Send(get("/audio/big")));
  ASSERT_TRUE(midBody.Send(get("/audio/slow")));
  ASSERT_TRUE(noHeaders.Send(get("/cover/late")));
  ASSERT_TRUE(fifo.Send(get("/audio/fifo")));
  EXPECT_FALSE(notReading.ReadSome(100).empty());
  EXPECT_FALSE(midBody.ReadSome(100).empty());
  // The FIFO is passed over at once for the site's stream.
  auto fromSite = fifo.Read();
  ASSERT_TRUE(fromSite);
  EXPECT_EQ(fromSite->status, 200);
  ASSERT_TRUE(site.WaitForRequests(3, 10s));

  auto start = std::chrono::steady_clock::now();
  a->Shutdown();
  a.reset();  // closes what is still open and waits for every request's thread
  auto took = std::chrono::steady_clock::now() - start;
  // 2 s for the media server (no plays are queued), with room for a slow machine.
  EXPECT_LT(took, 10s);
}

// Closing while start-up is still under way: the stop hook does not wait for start-up, acts
// on the components made so far (the queue's last pass), and start-up keeps nothing made
// after it.
TEST(AppShutdown, DuringStartUpActsOnWhatWasBuiltAndStartUpKeepsNothingMore) {
  itest::DataFolders folders;
  support::TestSite site;
  site.On("POST", "/api/tracks/aa1/play", support::Reply::JSON(R"({"ok":true,"counted":true})"));
  plays::FileFormat queued;
  queued.Entries.push_back(plays::Entry{7, "aa1", core::Time::Now()});
  ASSERT_TRUE(fsutil::WriteJSONAtomic(folders.Config() / "plays-queue.json", queued));

  itest::RecordingShell shell;
  app::App a;
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, release = false;
  app::AppTestPeer::AfterQueue(a, [&] {
    std::unique_lock lk(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  std::thread start([&] { itest::StartApp(a, site.URL(), &shell, core::Context::Background()); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return reached; }));
  }
  a.Shutdown();  // returns while start-up is still held
  plays::FileFormat left;
  ASSERT_TRUE(fsutil::ReadJSON(folders.Config() / "plays-queue.json", left));
  EXPECT_TRUE(left.Entries.empty()) << "the queue that existed had its last pass";
  EXPECT_EQ(site.Requests().size(), 1u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  start.join();
  EXPECT_FALSE(app::AppTestPeer::HasMediaServer(a));
  EXPECT_EQ(a.Ops().Init().StartupError, "app is stopping");
}
