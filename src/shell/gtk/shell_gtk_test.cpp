#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/page.hpp"

namespace onyx::shell::gtk {
namespace {

TEST(PagePath, NamesOnlyThePagesOwnFiles) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"onyx://app/index.html", "index.html"},
      {"onyx://app/", ""},
      {"onyx://app", ""},
      {"ONYX://APP/assets/app.js", "assets/app.js"},
      {"onyx://app/assets/app.js?v=2#top", "assets/app.js"},
      {"onyx://app/assets/sora%20bold.woff2", "assets/sora bold.woff2"},
      {"onyx://app//index.html", "index.html"},
      {"onyx://app/a%2Fb", std::nullopt},  // an escaped slash names no file
      {"onyx://app/a%00b", std::nullopt},  // nor does an escaped NUL
      {"onyx://app/a%zzb", std::nullopt},  // malformed escape
      {"onyx://other/index.html", std::nullopt},
      {"onyx://app:8080/index.html", std::nullopt},
      {"onyx://user@app/index.html", std::nullopt},
      {"http://app/index.html", std::nullopt},
      {"http://127.0.0.1:4000/tok/audio/x", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
      {"not a uri", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PagePath(c.uri), c.path) << c.uri;
  }
}

TEST(IsWebURL, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* uri;
    bool web;
  };
  const Case cases[] = {
      {"https://onyxveil.com/track/a%20b%2Fc", true},
      {"http://127.0.0.1:8080/track/x", true},
      {"HTTPS://onyxveil.com/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"onyx://app/index.html", false},
      {"mailto:someone@example.org", false},
      {"https:///no-host", false},
      {"smb://host/share", false},
      {"", false},
      {"/track/relative", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWebURL(c.uri), c.web) << c.uri;
  }
}

TEST(OnMainThread, WorkFromOtherThreadsRunsOnTheLoopsThread) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto mainID = std::this_thread::get_id();
  std::atomic<int> onMain = 0;
  std::atomic<int> elsewhere = 0;
  constexpr int kTasks = 50;
  std::jthread worker([&] {
    for (int i = 0; i < kTasks; ++i) {
      OnMainThread([&] {
        (std::this_thread::get_id() == mainID ? onMain : elsewhere)++;
        if (onMain + elsewhere == kTasks) g_main_loop_quit(loop);
      });
    }
  });
  guint guard = g_timeout_add_seconds(
      60,
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_source_remove(guard);
  worker.join();
  EXPECT_EQ(onMain.load(), kTasks);
  EXPECT_EQ(elsewhere.load(), 0);
  g_main_loop_unref(loop);
}

TEST(OnMainThread, WorkQueuedAfterTheLoopEndedRunsWhenDrained) {
  const auto mainID = std::this_thread::get_id();
  std::atomic<bool> ran = false;
  std::atomic<bool> ranOnMain = false;
  // No loop runs now: the worker must queue rather than run the work itself.
  std::jthread([&] {
    OnMainThread([&] {
      ran = true;
      ranOnMain = std::this_thread::get_id() == mainID;
    });
  }).join();
  EXPECT_FALSE(ran.load());
  DrainMainThread();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(ranOnMain.load());
}

}  // namespace
}  // namespace onyx::shell::gtk
