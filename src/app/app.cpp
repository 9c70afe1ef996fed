// Life cycle of the application: start-up, assembly of the components and features,
// readiness, shut-down.
#include "app/app.hpp"

#include "app/call.hpp"
#include "app/paths.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

namespace fs = std::filesystem;

namespace {

// Beside the files it protects; never a temporary name, so no clean-up takes it away.
constexpr std::string_view kLockFileName = "instance.lock";

}  // namespace

App::App() = default;

App::~App() {
  // Normally the shell has called Shutdown; make sure no background task outlives us.
  if (cancel_) cancel_();
  if (sender_.joinable()) sender_.join();
}

void App::Startup(const core::Context& shellCtx, Shell* shell) {
  {
    std::lock_guard lk(componentsMu_);
    if (stopping_) return;  // stopped before it began: there is nothing to start for
  }
  auto [ctx, cancel] = core::WithCancel(shellCtx);
  {
    std::lock_guard lk(mu_);
    parts_.Ctx = ctx;
    cancel_ = cancel;
  }
  shell_.Attach(ctx, shell);
  core::Status st;
  try {
    st = setup();
  } catch (const std::exception& e) {
    // Runs on a thread of the shell's, where an exception would end the process: a thread
    // or memory the system refuses fails the start as any other cause does.
    st = core::Fail(core::Errorf("start: {}", e.what()));
  }
  if (!st) {
    readiness_.PublishFailed(st.error());
    if (!st.error().Is(errStopping())) log::Printf("startup failed: {}", st.error().Message());
    return;
  }
  readiness_.PublishReady();
}

const core::Error& App::errStopping() {
  static const core::Error e = core::Error::Sentinel("app is stopping");
  return e;
}

core::Status App::keepComponent(const std::function<void()>& store) {
  std::lock_guard lk(componentsMu_);
  // The stop hook has acted on what existed when it ran; nothing made later may stay.
  if (stopping_) return core::Fail(errStopping());
  store();
  return {};
}

bool App::ClaimDataFolder() {
  auto dirs = dataDirs(effectiveSiteURL());
  // Without a folder there is nothing to share: start-up fails on it and the page says why.
  if (!dirs || !fsutil::MkdirAll(dirs->ConfigDir)) return true;
  auto st = lockDataFolder(dirs->ConfigDir);
  // Any other failure is logged by setup, once the log is open, and the start goes on.
  if (st || !st.error().Is(fsutil::ErrLocked())) return true;
  // Into the log as well: a program started from a menu has nobody reading standard error.
  // The other instance's log is only appended to, never emptied.
  (void)log::EnableFile(dirs->ConfigDir / kLogFileName);
  log::Printf("another instance uses this data folder ({})", dirs->ConfigDir.string());
  return false;
}

fs::path App::ConfigFolder() const {
  auto dirs = dataDirs(effectiveSiteURL());
  return dirs ? dirs->ConfigDir : fs::path();
}

core::Status App::lockDataFolder(const fs::path& configDir) {
  if (folderLock_.Held()) return {};
  auto lock = fsutil::FileLock::TryLock(configDir / kLockFileName);
  if (!lock) return core::Fail(lock.error());
  folderLock_ = std::move(*lock);
  return {};
}

core::Status App::setup() {
  std::string siteURL = effectiveSiteURL();

  auto dirs = dataDirs(siteURL);
  if (!dirs) return core::Fail(core::Error::Wrap("locate data folders", dirs.error()));
  fs::path configDir = dirs->ConfigDir, cacheDir = dirs->CacheDir;

  if (auto st = fsutil::MkdirAll(configDir); !st)
    return core::Fail(core::Error::Wrap("create data folder", st.error()));
  configDir_ = configDir;
  // Normally the shell has claimed the folder already; a second process must not even
  // empty the first one's log.
  auto locked = lockDataFolder(configDir_);
  if (!locked && locked.error().Is(fsutil::ErrLocked()))
    return core::Fail(
        core::Errorf("another instance uses this data folder ({})", configDir_.string()));
  setupLogging(configDir_);
  // A file system without locks must not keep the player from starting.
  if (!locked) log::Printf("data folder lock: {}; going on without it", locked.error().Message());
  log::Printf("{} {} starting, site={} data={} cache={}", kAppName, kVersion, siteURL,
              configDir_.string(), cacheDir.string());

  // What a write cut short by a crash or a kill left beside our documents (a snapshot's
  // may be as large as the snapshot): nothing else writes them while we run.
  for (const auto& doc : {settingsPath(), snapshotPath(), configDir_ / "plays-queue.json",
                          favoritesPath(), cacheDir / kSavedTracksFileName}) {
    for (const auto& e : fsutil::RemoveStaleTemps(doc))
      log::Printf("remove stale temp: {}", e.Message());
  }

  settings_.Load(settingsPath());
  favorites_.Load(favoritesPath());
  return assemble(siteURL, cacheDir);
}

core::Status App::assemble(const std::string& siteURL, const fs::path& cacheDir) {
  const core::Context& ctx = parts_.Ctx;
  auto emit = [this](std::string_view name, const core::Result<std::string>& payloadJSON) {
    shell_.Emit(name, payloadJSON);
  };

  auto client =
      api::Client::New(siteURL, fmt::format("{}/{} (desktop player)", kAppName, kVersion));
  if (!client) return core::Fail(client.error());
  if (auto st = keepComponent([&] { parts_.Client = *client; }); !st) return st;

  auto cache = cache::Cache::New(ctx, cacheDir, parts_.Client);
  if (!cache) return core::Fail(cache.error());
  if (auto st =
          keepComponent([&] { parts_.Cache = std::shared_ptr<cache::Cache>(std::move(*cache)); });
      !st)
    return st;
  auto offline = std::make_unique<OfflineStore>(
      parts_.Cache, cacheDir / kSavedTracksFileName,
      [emit](const std::string& id) { emit("cache:removed", json::EncodeCompact(id)); });
  if (auto st = keepComponent([&] { parts_.Offline = std::move(offline); }); !st) return st;

  auto queue = plays::Queue::Open(
      configDir_ / "plays-queue.json", plays::ClientReporter(parts_.Client),
      [emit](const plays::Status& s) { emit("plays:status", json::EncodeCompact(s)); });
  if (!queue) return core::Fail(core::Error::Wrap("open play queue", queue.error()));
  core::Status senderStarted;
  auto keptQueue = keepComponent([&] {
    parts_.Queue = std::move(*queue);
    plays::Queue* q = parts_.Queue.get();
    auto sender = core::StartThread("start play sender", [q, ctx] { q->Run(ctx); });
    if (sender) {
      sender_ = std::move(*sender);
    } else {
      senderStarted = core::Fail(sender.error());
    }
  });
  if (!keptQueue) return keptQueue;
  if (!senderStarted) return senderStarted;
  if (afterQueueForTest_) afterQueueForTest_();

  media::Options opts;
  opts.Client = parts_.Client;
  opts.Cache = parts_.Cache;
  opts.AutoCache = [this] { return settings_.Get().AutoCache; };
  opts.OnCached = [emit, offline = parts_.Offline.get()](const std::string& id) {
    emit("cache:track", json::EncodeCompact(id));
    offline->SavedAutomatically(id);  // the storage limit may remove older ones now
  };
  auto server = media::Server::Start(ctx, std::move(opts));
  if (!server) return core::Fail(server.error());
  // A server refused here stops as its last owner lets go of it.
  if (auto st = keepComponent([&] { parts_.Media = std::move(*server); }); !st) return st;

  // The features, on the components made above.
  auto library =
      std::make_unique<LibraryLoader>(parts_.Client, parts_.Cache, *parts_.Queue, snapshotPath());
  auto cacheAll = std::make_unique<CacheAllJob>(parts_.Cache, *library, emit);
  return keepComponent([&] {
    parts_.Library = std::move(library);
    parts_.CacheAll = std::move(cacheAll);
  });
}

void App::stopComponents() {
  std::lock_guard lk(componentsMu_);
  stopping_ = true;
  if (parts_.Queue) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), plays::kShutdownPass);
    parts_.Queue->Flush(ctx);
    cancel();
  }
  if (parts_.Media) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(2));
    (void)parts_.Media->Shutdown(ctx);
    cancel();
  }
}

void App::Shutdown() {
  stopComponents();
  core::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  std::jthread sender;
  CacheAllJob* cacheAll = nullptr;
  {
    std::lock_guard lk(componentsMu_);
    sender = std::move(sender_);
    cacheAll = parts_.CacheAll.get();
  }
  // Both end with the application's token; nothing of ours runs after the stop hook.
  if (sender.joinable()) sender.join();
  if (cacheAll != nullptr) cacheAll->Wait();
  log::Printf("{} stopped", kAppName);
}

void App::SecondLaunch(const std::vector<std::string>&, const std::string&) {
  // Only a running application may raise its window; before start-up did, nothing happens.
  shell_.RestoreAndShow();
}

CallOutcome App::Call(std::string_view op, std::string_view argsJSON) {
  return CallOperation(ops_, op, argsJSON);
}

}  // namespace onyx::app
