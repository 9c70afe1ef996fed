/*
 * Forwards the application's requests to the attached Shell. Attach stores the application's
 * context and the shell under mu_. attached() answers the shell only after Attach, and Emit also
 * drops events once that context is done.
 */
#include "app/shell_link.hpp"

#include "core/log.hpp"

namespace onyx::app {

void ShellLink::Attach(const core::Context& ctx, Shell* shell) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
  shell_ = shell;
}

Shell* ShellLink::attached() const {
  std::lock_guard lk(mu_);
  return ctx_ ? shell_ : nullptr;
}

void ShellLink::Emit(std::string_view name, const core::Result<std::string>& payloadJSON) {
  if (!payloadJSON) {
    log::Printf("event {}: {}", name, payloadJSON.error().Message());
    return;
  }
  Shell* shell = nullptr;
  {
    std::lock_guard lk(mu_);
    // Events go only through the running window: none once the application's token ended.
    if (!ctx_ || ctx_->Done()) return;
    shell = shell_;
  }
  // Called after the lock is released, so a slow shell never keeps mu_ held.
  if (shell != nullptr) shell->EmitEvent(name, *payloadJSON);
}

void ShellLink::OpenURL(const std::string& url) {
  if (Shell* shell = attached()) shell->OpenURL(url);
}

void ShellLink::RestoreAndShow() {
  if (Shell* shell = attached()) shell->RestoreAndShow();
}

}  // namespace onyx::app
