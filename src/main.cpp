// onyxplayer: the native window by default; --browser serves the same page to a browser
// from a loopback server (machines without a display, and the browser tests).
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>

#include "app/app.hpp"
#include "core/log.hpp"
#include "shell/browser/bridge.hpp"
#include "shell/browser/system.hpp"
#ifdef ONYX_HAVE_GTK
#include <dlfcn.h>

#include "shell/gtk/module.hpp"
#endif
#ifdef ONYX_HAVE_WIN_WINDOW
#include "shell/win/window.hpp"
#endif

namespace {

#ifdef ONYX_HAVE_GTK
// The window shell is a module loaded only here, so the browser mode never maps GTK and
// WebKit (start-up time and resident memory).
int RunWindow(onyx::app::App& app, int argc, char** argv) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    onyx::log::Printf("gtk window shell: find the program's folder: {}", ec.message());
    return 1;
  }
  auto path = (exe.parent_path() / onyx::shell::gtk::kModulePath).lexically_normal();
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    onyx::log::Printf("gtk window shell: load module: {}", ::dlerror());
    return 1;
  }
  // Left loaded until exit: GTK and WebKit do not support being unloaded.
  auto run = reinterpret_cast<decltype(&onyx_shell_gtk_run)>(
      ::dlsym(module, onyx::shell::gtk::kModuleEntry));
  if (run == nullptr) {
    onyx::log::Printf("gtk window shell: load module: {}", ::dlerror());
    return 1;
  }
  return run(&app, argc, argv);
}
#endif

constexpr std::string_view kUsage =
    "Usage: onyxplayer [--browser [--no-open]]\n"
    "\n"
    "ONYXVEIL Player: the onyxveil.com song catalogue, also offline.\n"
    "\n"
    "  (no option)  open the player window\n"
    "  --browser    serve the player to a web browser from 127.0.0.1 and print its\n"
    "               address; stop with Ctrl+C\n"
    "  --no-open    with --browser: do not open the address in the default browser\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Environment: ONYX_PLAYER_SITE_URL sets another catalogue site.\n";

}  // namespace

int main(int argc, char** argv) {
  bool browser = false, open = true;
  // The first of --help, --version or an unknown option ends the program with its answer.
  std::string_view answer;
  for (int i = 1; i < argc && answer.empty(); ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;  // what follows is no option of ours
    if (a == "--browser") {
      browser = true;
    } else if (a == "--no-open") {
      open = false;
    } else if (a.size() > 1 && a.front() == '-') {
      answer = a;
    }
  }
  // Everything but the window prints to the console the program was started from (a window
  // program on Windows has none of its own).
  if (browser || !answer.empty()) onyx::shell::browser::sys::UseParentConsole();
  if (answer == "--help" || answer == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (answer == "--version") {
    std::cout << onyx::app::kAppName << ' ' << onyx::app::kVersion << '\n';
    return 0;
  }
  if (!answer.empty()) {
    std::cerr << "onyxplayer: unknown option " << answer << " (see onyxplayer --help)\n";
    return 2;
  }
  if (browser) {
    onyx::shell::browser::BlockStopSignals();
    onyx::app::App app;
    return onyx::shell::browser::Run(app, open);
  }
  onyx::app::App app;
#if defined(ONYX_HAVE_WIN_WINDOW)
  return onyx::shell::win::Run(app);
#elif defined(ONYX_HAVE_GTK)
  return RunWindow(app, argc, argv);
#else
  onyx::log::Line("window shell: not available in this build (start with --browser)");
  return 1;
#endif
}
