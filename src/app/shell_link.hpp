// The application's way to the window that hosts the page: events, links, raising.
// Nothing goes through before start-up has attached the shell, and no event once the
// application's token has ended.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace onyx::app {

class ShellLink {
 public:
  // Once, as start-up begins: ctx is the application's token.
  void Attach(const core::Context& ctx, Shell* shell);

  // Any thread. An event whose payload could not be encoded is logged and not sent.
  void Emit(std::string_view name, const core::Result<std::string>& payloadJSON);
  void OpenURL(const std::string& url);
  void RestoreAndShow();

 private:
  Shell* attached() const;

  mutable std::mutex mu_;
  std::optional<core::Context> ctx_;
  Shell* shell_ = nullptr;
};

}  // namespace onyx::app
