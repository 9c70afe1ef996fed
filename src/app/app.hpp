// The application object: start-up and shut-down, and the wiring of the components and
// the features (library loading, download-all, the bound operations) that work on them.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/components.hpp"
#include "app/favorites.hpp"
#include "app/operations.hpp"
#include "app/readiness.hpp"
#include "app/records.hpp"
#include "app/settings.hpp"
#include "app/shell.hpp"
#include "app/shell_link.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "fsutil/file_lock.hpp"

namespace onyx::app {

class App final : public Bindings {
 public:
  App();  // everything empty until Startup fills it
  ~App() override;

  // Bindings
  bool ClaimDataFolder() override;
  std::filesystem::path ConfigFolder() const override;
  void Startup(const core::Context& shellCtx, Shell* shell) override;
  void Shutdown() override;
  void SecondLaunch(const std::vector<std::string>& args, const std::string& cwd) override;
  CallOutcome Call(std::string_view op, std::string_view argsJSON) override;

  // The bound operations, typed (Call reaches them by name).
  Operations& Ops() { return ops_; }

  // Null until start-up has published its error, if any; "app is still starting" before.
  core::Status Ready() const { return readiness_.Check(); }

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
  std::filesystem::path favoritesPath() const { return configDir_ / kFavoritesFileName; }

  // Written once by start-up before anything reads it from another thread.
  std::filesystem::path configDir_;
  // One process per data folder: held from the claim (or setup) to the end of the process.
  fsutil::FileLock folderLock_;

  // Reached by the components' callbacks, so made before them and gone after them.
  ShellLink shell_;
  SettingsStore settings_;
  FavoritesStore favorites_;
  Readiness readiness_;

  // Made so far, for shutdown while setup still runs; once stopping_ is set, setup keeps
  // nothing more and ends.
  std::mutex componentsMu_;  // parts_ while start-up runs, sender_, stopping_
  bool stopping_ = false;
  Components parts_;
  std::jthread sender_;
  // Runs in setup once the queue is kept (tests: a start-up that takes long).
  std::function<void()> afterQueueForTest_;

  mutable std::mutex mu_;  // cancel_, and parts_.Ctx as Startup sets it
  core::CancelFunc cancel_;

  Operations ops_{readiness_, parts_, settings_, shell_, favorites_};
};

}  // namespace onyx::app
