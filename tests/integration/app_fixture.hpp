// Shared pieces of the application suites: a shell that records what the application
// asks of it, private data folders, and a catalogue on the test site.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "core/log.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_site.hpp"

namespace onyx::app {

// What the application suites may reach inside App.
struct AppTestPeer {
  // f runs on the start-up thread once the play queue exists, before the media server.
  static void AfterQueue(App& a, std::function<void()> f) { a.afterQueueForTest_ = std::move(f); }
  static bool HasMediaServer(App& a) {
    std::lock_guard lk(a.componentsMu_);
    return a.parts_.Media != nullptr;
  }
  // Calls waiting for the library load in progress.
  static int LoadWaiters(App& a) {
    std::lock_guard lk(a.parts_.Library->loadMu_);
    return a.parts_.Library->waiters_;
  }
  // Returns once the download-all job started last has ended.
  static void WaitCacheAll(App& a) { a.parts_.CacheAll->Wait(); }
};

}  // namespace onyx::app

namespace onyx::itest {

class RecordingShell final : public app::Shell {
 public:
  struct Event {
    std::string name, payload;
  };

  // Runs before each event is recorded, on the emitting thread: a test may hold it there.
  // Set it before the application emits.
  void BeforeEvent(std::function<void(std::string_view name)> f) { beforeEvent_ = std::move(f); }

  void EmitEvent(std::string_view name, const std::string& payload) override {
    if (beforeEvent_) beforeEvent_(name);
    std::lock_guard lk(mu_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  void OpenURL(const std::string& url) override {
    std::lock_guard lk(mu_);
    urls_.push_back(url);
  }
  void RestoreAndShow() override {
    std::lock_guard lk(mu_);
    ++restores_;
  }

  std::vector<Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> Events(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> URLs() const {
    std::lock_guard lk(mu_);
    return urls_;
  }
  int Restores() const {
    std::lock_guard lk(mu_);
    return restores_;
  }
  // Waits until pred(events) holds, at most timeout.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> urls_;
  int restores_ = 0;
  std::function<void(std::string_view)> beforeEvent_;
};

// Points the per-user folders into a temporary folder for the life of the test.
class DataFolders {
 public:
  // configRoot and cacheRoot, when given, hold those folders in place of temporary ones.
  explicit DataFolders(std::optional<std::filesystem::path> configRoot = std::nullopt,
                       std::optional<std::filesystem::path> cacheRoot = std::nullopt)
      : configRoot_(configRoot.value_or(dir.Path() / "config")),
        cacheRoot_(cacheRoot.value_or(dir.Path() / "cache")) {
    support::SetUserFolders(env, configRoot_.string(), cacheRoot_.string());
    env.Set("ONYX_PLAYER_SITE_URL", std::nullopt);  // StartApp sets it
  }
  // The log file is closed before its folder goes: Windows keeps an open file in place.
  ~DataFolders() { log::ResetForTest(); }
  std::filesystem::path Config() const { return configRoot_ / "OnyxPlayer-dev"; }
  std::filesystem::path Cache() const { return cacheRoot_ / "OnyxPlayer-dev"; }
  support::TempDir dir;
  support::ScopedEnv env;

 private:
  std::filesystem::path configRoot_, cacheRoot_;
};

// A page of tracks "t0", "t1", ... in the site's wire format.
inline std::string TracksPage(int count, bool hasMore = false, int first = 0) {
  std::string s = "{\"tracks\":[";
  for (int i = 0; i < count; ++i) {
    int n = first + i;
    if (i) s += ",";
    s += "{\"id\":\"t" + std::to_string(n) + "\",\"title\":\"Song " + std::to_string(n) +
         "\",\"slug\":\"song-" + std::to_string(n) +
         "\",\"lyrics\":null,\"categoryName\":null,\"categorySlug\":null,\"hasCover\":true," +
         "\"duration\":" + std::to_string(60 + n) +
         ",\"downloadCount\":1,\"playCount\":2,\"likeCount\":3}";
  }
  s += "],\"total\":" + std::to_string(count) + ",\"hasMore\":" + (hasMore ? "true" : "false") +
       ",\"page\":1}";
  return s;
}

// The application started against site with the given shell.
inline void StartApp(app::App& a, const std::string& siteURL, app::Shell* shell,
                     const core::Context& ctx) {
  support::SetEnv("ONYX_PLAYER_SITE_URL", siteURL);
  a.Startup(ctx, shell);
}

}  // namespace onyx::itest
