// onyxplayer: the native window by default; --browser serves the same page to a browser
// from a loopback server (machines without a display, and the browser tests).
#include <cstring>
#include <string_view>

#include "app/app.hpp"
#include "core/log.hpp"
#include "shell/browser/bridge.hpp"
#ifdef ONYX_HAVE_GTK
#include "shell/gtk/window.hpp"
#endif

int main(int argc, char** argv) {
  bool browser = false, open = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--browser") browser = true;
    if (a == "--no-open") open = false;
  }
  onyx::app::App app;
  if (browser) return onyx::shell::browser::Run(app, open);
#ifdef ONYX_HAVE_GTK
  return onyx::shell::gtk::Run(app, argc, argv);
#else
  onyx::log::Line("window shell: not available in this build (start with --browser)");
  return 1;
#endif
}
