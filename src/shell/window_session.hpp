// What the two window shells (GTK on Linux, WebView2 on Windows) share in one run: the
// application's hooks, the threads working for the page, and the port through which the
// application reaches whichever window is open.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "shell/assets.hpp"
#include "shell/calls.hpp"

namespace onyx::shell {

// Both windows' size when they open and their smallest, in pixels at 96 DPI.
inline constexpr int kWindowWidth = 1240;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 600;

// What the application holds on to as its shell. The application may keep the pointer, and
// its last background tasks may still emit, a little longer than the window lives; so this
// outlives every session and drops whatever arrives once its session has detached.
class ShellPort final : public app::Shell {
 public:
  static ShellPort& Get();
  void Attach(app::Shell* session);
  // Waits for calls under way, then drops all further ones.
  void Detach();

  void EmitEvent(std::string_view name, const std::string& payloadJSON) override;
  void OpenURL(const std::string& url) override;
  void RestoreAndShow() override;

 private:
  std::mutex mu_;
  app::Shell* session_ = nullptr;
};

// One run of a window shell. The shell's services (app::Shell) may be called from any
// thread; each shell carries the work over to its window's thread.
class WindowSession : public app::Shell {
 public:
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;

 protected:
  // An empty findAsset means the files embedded in the program.
  WindowSession(app::Bindings& bindings, AssetLookup findAsset);
  ~WindowSession() override = default;

  // Runs fn on the window's thread, after what is queued there already.
  virtual void OnWindowThread(std::function<void()> fn) = 0;

  // The window is open and the page loading: attaches this session to the port and runs
  // the start hook on a thread of its own.
  void StartApplication();
  // The window has closed: the stop hook (when the window ever opened) on this thread,
  // then waits for every thread started for the page and detaches from the port. A start
  // hook that has not ended within kStartupStopLimit ends the process.
  void StopApplication();
  static constexpr std::chrono::seconds kStartupStopLimit{2};

  // A second launch's arguments and working folder, handed to the application on a
  // thread of its own: the hook may wait for the application's lock, the window must not.
  void HandOverSecondLaunch(std::vector<std::string> args, std::string cwd);

  // Runs the bound call on a thread of its own and gives its outcome to answer on the
  // window's thread. Fails when no thread could be made; answer is then never called.
  core::Status StartCall(const CallMessage& call,
                         std::function<void(const app::CallOutcome&)> answer);

  app::Bindings& bindings_;
  AssetLookup findAsset_;
  bool windowOpened_ = false;  // window thread only

 private:
  core::WithCancelResult shellCtx_;
  core::TaskGroup startup_;  // the start hook
  core::TaskGroup threads_;  // bound calls and second launches
};

}  // namespace onyx::shell
