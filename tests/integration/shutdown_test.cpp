#include <gtest/gtest.h>

#include "fsutil/fsutil.hpp"
#include "plays/queue.hpp"
#include "tests/integration/app_fixture.hpp"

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
  ASSERT_TRUE(a.RecordPlay("aa1"));
  ASSERT_TRUE(a.RecordPlay("bb2"));
  ASSERT_TRUE(site.WaitForRequests(1, 10s));

  auto start = std::chrono::steady_clock::now();
  a.Shutdown();
  auto took = std::chrono::steady_clock::now() - start;
  // 5 s for the last queue pass plus 2 s for the media server, with room for a slow machine.
  EXPECT_LT(took, 12s);

  plays::fileFormat file;
  ASSERT_TRUE(*fsutil::ReadJSON(folders.Config() / "plays-queue.json", file));
  ASSERT_EQ(file.Entries.size(), 2u);
  EXPECT_EQ(file.Entries[0].TrackID, "aa1");
  EXPECT_EQ(file.Entries[1].TrackID, "bb2");
}
