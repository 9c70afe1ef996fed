// A stand-in for the application, so the Windows window shell can be tested on its own: it
// answers the page's calls with fixed records and emits events. What it sees goes to
// standard error as "double: ..." lines.
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.hpp"
#include "core/log.hpp"
#include "shell/win/window.hpp"

namespace {

using onyx::app::CallOutcome;
using onyx::log::Printf;

// Implements the application bindings so the Windows shell can run against fixed answers. Startup
// keeps the shell pointer; Call and SecondLaunch later use it to emit events, open URLs and
// restore the window. Every callback logs whether it runs on the thread that captured kMainThread.
// That thread is the one that ran static initialisation, so it is the thread that runs main.
const std::thread::id kMainThread = std::this_thread::get_id();

// The result goes into each log line, so the output shows which thread the shell used for each
// binding.
const char* Where() {
  return std::this_thread::get_id() == kMainThread ? "on main thread" : "on another thread";
}

class Double final : public onyx::app::Bindings {
 public:
  void Startup(const onyx::core::Context&, onyx::app::Shell* shell) override {
    Printf("double: startup {}", Where());
    shell_ = shell;
  }
  void Shutdown() override { Printf("double: stopped {}", Where()); }
  void SecondLaunch(const std::vector<std::string>& args, const std::string& cwd) override {
    // The arguments are dumped as a JSON array, so an empty list shows as [].
    Printf("double: second launch args={} cwd={} {}", nlohmann::json(args).dump(), cwd, Where());
    // The null check means a second launch that arrives before Startup restores nothing.
    if (shell_) shell_->RestoreAndShow();
  }
  // Dispatches on the exact op string. Unlike SecondLaunch, it uses shell_ without a check, so
  // Startup must have run first. Any other op gets kBadCall with a message naming it.
  CallOutcome Call(std::string_view op, std::string_view argsJSON) override {
    Printf("double: call {} {} {}", op, argsJSON, Where());
    if (op == "Init") {
      // The cache:track event is emitted during the call, before the Init reply is returned.
      shell_->EmitEvent("cache:track", R"("t1")");
      return {CallOutcome::Kind::kOK,
              R"({"startupError":"","mediaBaseURL":"http://127.0.0.1:9/tok","settings":{"autoCache":true}})"};
    }
    if (op == "CacheTrack") return {CallOutcome::Kind::kError, "", "not found on server"};
    if (op == "ClearCache") return {CallOutcome::Kind::kOK, ""};
    // The reply is marked OK but its body is not valid JSON.
    if (op == "Broken") return {CallOutcome::Kind::kOK, "{broken"};
    if (op == "OpenTrackPage") {
      // Two URLs go to the shell: one with a percent-encoded path, then a file URL.
      shell_->OpenURL("http://127.0.0.1:9/track/a%20b%2Fc");
      shell_->OpenURL("file:///C:/windows/win.ini");
      return {CallOutcome::Kind::kOK, "null"};
    }
    if (op == "EmitBad") {
      // The event payload is not valid JSON.
      shell_->EmitEvent("bad", "{not json");
      return {CallOutcome::Kind::kOK, "null"};
    }
    return {CallOutcome::Kind::kBadCall, "", "unknown operation " + std::string(op)};
  }

 private:
  onyx::app::Shell* shell_ = nullptr;
};

}  // namespace

int main() {
  Double bindings;
  // The shell's status is logged, then returned as the process exit code.
  int status = onyx::shell::win::Run(bindings);
  Printf("double: exit {}", status);
  return status;
}
