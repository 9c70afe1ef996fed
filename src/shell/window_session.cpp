#include "shell/window_session.hpp"

#include <cstdlib>
#include <utility>

#include "core/log.hpp"

namespace onyx::shell {

ShellPort& ShellPort::Get() {
  static ShellPort port;
  return port;
}

void ShellPort::Attach(app::Shell* session) {
  std::lock_guard lock(mu_);
  session_ = session;
}

void ShellPort::Detach() {
  std::lock_guard lock(mu_);
  session_ = nullptr;
}

// Each only hands work to the window's thread, so holding the lock meanwhile is short.
void ShellPort::EmitEvent(std::string_view name, const std::string& payloadJSON) {
  std::lock_guard lock(mu_);
  if (session_) session_->EmitEvent(name, payloadJSON);
}

void ShellPort::OpenURL(const std::string& url) {
  std::lock_guard lock(mu_);
  if (session_) session_->OpenURL(url);
}

void ShellPort::RestoreAndShow() {
  std::lock_guard lock(mu_);
  if (session_) session_->RestoreAndShow();
}

WindowSession::WindowSession(app::Bindings& bindings, AssetLookup findAsset)
    : bindings_(bindings),
      findAsset_(findAsset ? std::move(findAsset) : AssetLookup(&shell::FindAsset)),
      shellCtx_(core::WithCancel(core::Context::Background())) {}

void WindowSession::StartApplication() {
  // Calls that arrive before the start hook is done are answered by the application as
  // it sees fit (it is still starting).
  ShellPort::Get().Attach(this);
  if (auto st = startup_.Start([this] { bindings_.Startup(shellCtx_.ctx, &ShellPort::Get()); });
      !st) {
    log::Printf("window: start-up: {}", st.error().Message());
  }
}

void WindowSession::StopApplication() {
  if (windowOpened_) bindings_.Shutdown();
  shellCtx_.cancel();
  if (!startup_.JoinAllFor(kStartupStopLimit)) {
    // Stuck in a call that no cancellation reaches. Whatever was to be saved is saved by
    // now: end here rather than stay behind without a window, holding the single instance.
    log::Line("window: start-up has not ended; exiting without it");
    std::_Exit(0);
  }
  threads_.JoinAll();
  ShellPort::Get().Detach();
}

void WindowSession::HandOverSecondLaunch(std::vector<std::string> args, std::string cwd) {
  (void)threads_.Start([this, args = std::move(args), cwd = std::move(cwd)] {
    bindings_.SecondLaunch(args, cwd);
    OnWindowThread([this] { threads_.Reap(); });
  });
}

core::Status WindowSession::StartCall(const CallMessage& call,
                                      std::function<void(const app::CallOutcome&)> answer) {
  return threads_.Start([this, call, answer = std::move(answer)] {
    app::CallOutcome out = bindings_.Call(call.op, call.argsJSON);
    OnWindowThread([this, answer, out = std::move(out)] {
      answer(out);
      threads_.Reap();
    });
  });
}

}  // namespace onyx::shell
