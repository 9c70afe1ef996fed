// What the application needs from whichever window shell hosts the page, and what a shell
// needs from the application. The application knows the shell only through Shell.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"

namespace onyx::app {

class Shell {
 public:
  virtual ~Shell() = default;
  // Delivers a named event with one JSON argument to every page subscriber. Any thread.
  virtual void EmitEvent(std::string_view name, const std::string& payloadJSON) = 0;
  // Opens url in the user's default browser.
  virtual void OpenURL(const std::string& url) = 0;
  // Restores the window from the minimised state and brings it to the front.
  virtual void RestoreAndShow() = 0;
};

// The answer to one bound call.
struct CallOutcome {
  // kInternal: the operation could not make its answer (a result that cannot be encoded,
  // memory ran out); the bridge answers it with 500.
  enum class Kind { kOK, kError, kBadCall, kInternal };
  Kind kind = Kind::kOK;
  std::string resultJSON = "null";  // kOK: the result ("null" for none)
  // kError: the operation's message; kBadCall: why the call was refused; kInternal: what
  // went wrong
  std::string error;
};

class Bindings {
 public:
  virtual ~Bindings() = default;
  // Called once the shell knows this process is the one to run (not a launch it handed
  // over to a running instance), before it opens or prints anything: takes the data
  // folder for the life of the process. False when another process uses it; the reason
  // has then been said on standard error and in the log, and the shell ends with status 1.
  virtual bool ClaimDataFolder() { return true; }
  // The configuration folder, once ClaimDataFolder has answered true, for a shell's own
  // small files; empty when there is none.
  virtual std::filesystem::path ConfigFolder() const { return {}; }
  // Start hook: runs on a background thread of the shell while the page loads.
  virtual void Startup(const core::Context& shellCtx, Shell* shell) = 0;
  // Stop hook: runs on the shell's main thread after the window has closed.
  virtual void Shutdown() = 0;
  // A second launch of the program handed its arguments and working folder to us.
  virtual void SecondLaunch(const std::vector<std::string>& args, const std::string& cwd) = 0;
  // Runs the bound operation op with a JSON array of arguments. Any thread; may block.
  virtual CallOutcome Call(std::string_view op, std::string_view argsJSON) = 0;
};

}  // namespace onyx::app
