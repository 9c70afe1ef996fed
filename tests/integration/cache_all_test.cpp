#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "tests/integration/app_fixture.hpp"
#include "tests/support/file_system.hpp"
#include "tests/support/no_threads.hpp"
#include "tests/support/wait.hpp"

using namespace onyx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using itest::DataFolders;
using itest::RecordingShell;

namespace {

json::Value Parse(const std::string& s) { return json::Value::parse(s); }

std::string Progress(int done, int failed, int total, bool running) {
  return json::EncodeCompact(app::CacheProgress{done, failed, total, running}).value();
}

bool Finished(const std::vector<RecordingShell::Event>& ev) {
  for (auto& e : ev) {
    if (e.name == "cache:progress" && Parse(e.payload)["running"] == false) return true;
  }
  return false;
}

#ifdef _WIN32
// The small disk prepared around the suite (cmake/small-disk.sh), filled but for bytes,
// as the cache's folder; nothing when there is none.
std::optional<fs::path> SmallCacheRoot(size_t bytes) {
  auto disk = bytes > 0 ? support::SmallDisk("cache_all") : std::nullopt;
  if (!disk) return std::nullopt;
  std::ofstream(*disk / "filler", std::ios::binary) << std::string(256 * 1024 - bytes, 'x');
  return *disk / "cache";
}
#endif

struct Job {
  int tracks;
#ifdef _WIN32
  std::optional<fs::path> smallCacheRoot;  // before folders, which it places
#endif
  DataFolders folders;
  // A small file system for the cache, when a test asks for one and one can be had.
  bool smallCache = false;
#ifndef _WIN32
  std::optional<fsutil::testing::Tmpfs> cacheFs;
#endif
  support::TestSite site;
  RecordingShell shell;
  app::App app;

#ifdef _WIN32
  explicit Job(int count, size_t cacheBytes = 0)
      : tracks(count),
        smallCacheRoot(SmallCacheRoot(cacheBytes)),
        folders(std::nullopt, smallCacheRoot) {
    smallCache = smallCacheRoot.has_value();
    if (cacheBytes > 0 && !smallCache) return;
#else
  explicit Job(int count, size_t cacheBytes = 0) : tracks(count) {
    if (cacheBytes > 0) {
      auto mounted = fsutil::testing::Tmpfs::Mount(folders.Cache(), cacheBytes);
      if (!mounted) return;
      cacheFs.emplace(std::move(*mounted));
      smallCache = true;
    }
#endif
    site.On("GET", "/api/tracks?sort=newest&page=1",
            support::Reply::JSON(itest::TracksPage(tracks)));
    Streams(support::Reply::Pattern(2000, "audio/mpeg"));
    itest::StartApp(app, site.URL(), &shell, core::Context::Background());
    EXPECT_TRUE(app.Ops().LoadLibrary().Online);
  }
  ~Job() { app.Shutdown(); }

  // Every track's audio answers r from now on.
  void Streams(const support::Reply& r) {
    for (int i = 0; i < tracks; ++i) site.On("/api/stream/t" + std::to_string(i), r);
  }
  // Every track's audio answers, once the site has waited delay before its headers.
  void SlowStreams(std::chrono::milliseconds delay) {
    auto r = support::Reply::Pattern(2000, "audio/mpeg");
    r.headerDelay = delay;
    Streams(r);
  }
  // Waits until n requests for audio have arrived. The load's requests for
  // pages past the last one may still come in after it answered, so the plain count of
  // requests does not tell.
  bool WaitForStreams(size_t n) {
    return support::Eventually([&] {
      size_t seen = 0;
      for (const auto& r : site.Requests()) seen += r.Path().starts_with("/api/stream/");
      return seen >= n;
    });
  }
};

}  // namespace

TEST(CacheAll, EverythingCachedSendsTwoEvents) {
  Job j(2);
  for (int i = 0; i < 2; ++i)
    std::ofstream(j.folders.Cache() / "audio" / ("t" + std::to_string(i) + ".mp3")) << "x";
  ASSERT_TRUE(j.app.Ops().StartCacheAll());
  ASSERT_TRUE(j.shell.WaitFor(Finished));
  app::AppTestPeer::WaitCacheAll(j.app);
  auto ev = j.shell.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload, Progress(0, 0, 0, true));
  EXPECT_EQ(ev[1].payload, Progress(0, 0, 0, false));
}

TEST(CacheAll, ThreeTracksInSequence) {
  Job j(3);
  ASSERT_TRUE(j.app.Ops().StartCacheAll());
  ASSERT_TRUE(j.shell.WaitFor(Finished));
  app::AppTestPeer::WaitCacheAll(j.app);
  auto ev = j.shell.Events();
  ASSERT_EQ(ev.size(), 1u + 3u * 2u + 1u);
  EXPECT_EQ(ev.front().payload, Progress(0, 0, 3, true));
  EXPECT_EQ(ev.back().payload, Progress(3, 0, 3, false));
  EXPECT_EQ(j.shell.Events("cache:track").size(), 3u);
  int progressAfterTrack = 0;
  for (size_t i = 1; i + 1 < ev.size(); ++i) {
    if (ev[i].name == "cache:progress") {
      ++progressAfterTrack;
      EXPECT_TRUE(Parse(ev[i].payload)["running"].get<bool>());
    }
  }
  EXPECT_EQ(progressAfterTrack, 3);
  EXPECT_EQ(j.app.Ops().GetCacheStats().Tracks, 3);
}

#ifndef _WIN32
// The system refuses threads once the job has begun: no track can be fetched, and the job
// ends saying so where a bare thread start would end the process.
TEST(CacheAll, WithoutThreadsForTheWorkersEveryTrackFails) {
  std::unique_ptr<Job> j;
  std::optional<log::Capture> cap;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  std::string got = support::WithoutNewThreads(
      [&] {
        j = std::make_unique<Job>(3);
        cap.emplace();
        // The job's first event waits until no thread can start any more.
        j->shell.BeforeEvent([&](std::string_view name) {
          std::unique_lock lk(mu);
          if (name != "cache:progress" || held) return;
          held = true;
          cv.notify_all();
          cv.wait(lk, [&] { return released; });
        });
        if (!j->app.Ops().StartCacheAll()) return;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return held; });
      },
      [&] {
        {
          std::lock_guard lk(mu);
          if (!held) return std::string("the job did not start");
          released = true;
        }
        cv.notify_all();
        if (!j->shell.WaitFor(Finished)) return std::string("the job did not finish");
        app::AppTestPeer::WaitCacheAll(j->app);
        return j->shell.Events().back().payload + "\n" +
               std::to_string(cap->Count("cache all: start download: "));
      });
  if (got.starts_with(support::kThreadsNotLimited)) GTEST_SKIP() << got;
  EXPECT_EQ(got, Progress(0, 3, 3, false) + "\n1");
}
#endif

TEST(CacheAll, SecondStartIsRefusedWhileRunning) {
  Job j(2);
  j.SlowStreams(500ms);
  ASSERT_TRUE(j.app.Ops().StartCacheAll());
  auto again = j.app.Ops().StartCacheAll();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "download is already running");
  ASSERT_TRUE(j.shell.WaitFor(Finished));
  app::AppTestPeer::WaitCacheAll(j.app);
  EXPECT_EQ(j.shell.Events().back().payload, Progress(2, 0, 2, false));
  EXPECT_TRUE(j.app.Ops().StartCacheAll());  // accepted again once the slot is free
  app::AppTestPeer::WaitCacheAll(j.app);
}

TEST(CacheAll, SiteDownFailsEveryTrackWithOneLogLineEach) {
  Job j(3);
  j.Streams(support::Reply::Text(500, "down"));
  log::Capture cap;
  ASSERT_TRUE(j.app.Ops().StartCacheAll());
  ASSERT_TRUE(j.shell.WaitFor(Finished));
  app::AppTestPeer::WaitCacheAll(j.app);
  EXPECT_EQ(j.shell.Events().back().payload, Progress(0, 3, 3, false));
  EXPECT_EQ(cap.Count("cache all: t"), 3u);
  EXPECT_TRUE(j.shell.Events("cache:track").empty());
}

TEST(CacheAll, CancelEndsTheJobWithoutLogLines) {
  Job j(6);
  j.SlowStreams(3s);
  log::Capture cap;
  ASSERT_TRUE(j.app.Ops().StartCacheAll());
  ASSERT_TRUE(j.WaitForStreams(2));
  j.app.Ops().CancelCacheAll();
  ASSERT_TRUE(j.shell.WaitFor(Finished));
  app::AppTestPeer::WaitCacheAll(j.app);
  auto last = Parse(j.shell.Events().back().payload);
  EXPECT_FALSE(last["running"].get<bool>());
  EXPECT_EQ(last["done"], 0);
  EXPECT_EQ(last["failed"], 2);
  EXPECT_EQ(last["total"], 6);
  EXPECT_EQ(cap.Count("cache all:"), 0u);
  EXPECT_TRUE(j.app.Ops().StartCacheAll());
  j.app.Ops().CancelCacheAll();
  app::AppTestPeer::WaitCacheAll(j.app);
}

TEST(CacheAll, FullDiskStopsTheJobWithOneLogLine) {
  // Ten tracks of 20,000 bytes; the cache's file system holds about three of them.
  Job j(10, 64 * 1024);
  if (!j.smallCache) {
    GTEST_SKIP() << "needs a small file system: on Linux a tmpfs (root and a private mount "
                    "namespace), under Wine the one cmake/small-disk.sh prepares";
  }
  j.Streams(support::Reply::Pattern(20000, "audio/mpeg"));
  log::Capture cap;
  ASSERT_TRUE(j.app.Ops().StartCacheAll());
  ASSERT_TRUE(j.shell.WaitFor(Finished));
  app::AppTestPeer::WaitCacheAll(j.app);
  auto last = Parse(j.shell.Events().back().payload);
  EXPECT_FALSE(last["running"].get<bool>());
  EXPECT_EQ(last["total"], 10);
  EXPECT_GE(last["done"].get<int>(), 1);
  EXPECT_GE(last["failed"].get<int>(), 1);
  EXPECT_LT(last["done"].get<int>() + last["failed"].get<int>(), 10);
  EXPECT_EQ(cap.Count("cache all: "), 1u) << ::testing::PrintToString(cap.Lines());
  EXPECT_EQ(cap.Count(": No space left on device"), 1u);
}
