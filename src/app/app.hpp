// The application object: start-up and shut-down, the components and their wiring, the
// catalogue, and every operation the page may call.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "app/readiness.hpp"
#include "app/records.hpp"
#include "app/settings.hpp"
#include "app/shell.hpp"
#include "cache/cache.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "fsutil/file_lock.hpp"
#include "media/server.hpp"
#include "plays/queue.hpp"

namespace onyx::app {

inline constexpr std::string_view kAppName = "OnyxPlayer";
inline constexpr std::string_view kVersion = "1.0.0";

// The result of Init.
struct InitInfo {
  std::string MediaBaseURL;
  std::string SiteURL;
  std::string Version;
  app::Settings Settings;
  plays::Status Plays;
  std::string StartupError;
};

// The slug as one URL path segment: unreserved characters and "$&+:=@" stay, the rest is %XX.
std::string EscapePathSegment(std::string_view s);

class App final : public Bindings {
 public:
  App();  // NewApp: everything empty until Startup fills it
  ~App() override;

  // Bindings
  bool ClaimDataFolder() override;
  void Startup(const core::Context& shellCtx, Shell* shell) override;
  void Shutdown() override;
  void SecondLaunch(const std::vector<std::string>& args, const std::string& cwd) override;
  CallOutcome Call(std::string_view op, std::string_view argsJSON) override;

  // Bound operations.
  InitInfo Init();
  Library LoadLibrary();
  core::Status RecordPlay(const std::string& id);
  plays::Status PlayStatus();
  core::Status CacheTrack(const std::string& id);
  CacheStats GetCacheStats();
  core::Status ClearCache();
  core::Status SetAutoCache(bool on);
  void OpenTrackPage(const std::string& slug);
  core::Status StartCacheAll();
  void CancelCacheAll();

  // Null until start-up has published its error, if any; "app is still starting" before.
  core::Status ready() const;

  // Joins the download-all task of a job that has ended (tests wait on this).
  void waitCacheAllForTest();

 private:
  friend struct AppTestPeer;

  core::Status setup();
  core::Status lockDataFolder(const std::filesystem::path& configDir);
  // Runs store under componentsMu_ unless the stop hook has begun; then answers errStopping.
  core::Status keepComponent(const std::function<void()>& store);
  static const core::Error& errStopping();
  core::Status assemble(const std::string& siteURL, const std::filesystem::path& cacheDir);
  void stopComponents();
  std::filesystem::path settingsPath() const { return configDir_ / kSettingsFileName; }
  std::filesystem::path snapshotPath() const { return configDir_ / "library.json"; }

  void setTracks(std::shared_ptr<const std::vector<api::Track>> tracks);
  std::vector<LibraryTrack> view(const std::vector<api::Track>& tracks) const;
  void runCacheAll(core::Context jobCtx, std::vector<std::string> ids);
  // An event whose payload could not be encoded is logged and not sent.
  void emit(std::string_view name, const core::Result<std::string>& payloadJSON);

  // Start-up state. ctx_/cancel_ are written once by Startup before anything reads them
  // from another thread (under mu_), the components before state_ is published.
  std::optional<core::Context> ctx_;
  core::CancelFunc cancel_;
  std::filesystem::path configDir_;
  Shell* shell_ = nullptr;
  // One process per data folder: held from the claim (or setup) to the end of the process.
  fsutil::FileLock folderLock_;

  std::shared_ptr<api::Client> client_;
  std::shared_ptr<cache::Cache> cache_;
  std::unique_ptr<plays::Queue> queue_;
  std::unique_ptr<media::Server> media_;
  std::jthread sender_;

  Readiness readiness_;
  // Runs in setup once the queue is kept (tests: a start-up that takes long).
  std::function<void()> afterQueueForTest_;
  // Components made so far, for shutdown while setup still runs; once stopping_ is set,
  // setup keeps nothing more and ends.
  std::mutex componentsMu_;
  bool stopping_ = false;

  mutable std::mutex mu_;  // settings_, tracks_, cacheAllFn_
  Settings settings_;
  std::shared_ptr<const std::vector<api::Track>> tracks_;
  core::CancelFunc cacheAllFn_;
  std::jthread cacheAllTask_;

  std::mutex autoCacheMu_;  // serialises SetAutoCache calls
};

}  // namespace onyx::app

template <>
inline constexpr auto onyx::json::kFields<onyx::app::InitInfo> = std::tuple{
    json::F("mediaBaseURL", &app::InitInfo::MediaBaseURL),
    json::F("siteURL", &app::InitInfo::SiteURL),
    json::F("version", &app::InitInfo::Version),
    json::F("settings", &app::InitInfo::Settings),
    json::F("plays", &app::InitInfo::Plays),
    json::F("startupError", &app::InitInfo::StartupError),
};
