// The native window: GTK 4 with a WebKitGTK 6.0 web view hosting the embedded page.
//
// Run takes the single-instance lock (a GtkApplication under kAppID), opens the window,
// loads the page and, while it loads, runs bindings.Startup on a thread of its own. Bound
// calls from the page each run on their own thread; events and window requests from any
// thread are carried to the GTK main thread. When the window has closed it calls
// bindings.Shutdown on the calling thread, waits for the threads it started, and returns.
//
// A second launch hands its arguments and working folder to the running instance
// (bindings.SecondLaunch, on a thread of its own) and returns 0 without opening a window.
// Without a reachable D-Bus session bus there is no hand-over: a launch whose data folder
// another process holds (bindings.ClaimDataFolder) ends with status 1 instead.
#pragma once

#include "app/shell.hpp"
#include "shell/gtk/page.hpp"

namespace onyx::shell::gtk {

// The application's identifier: the single-instance lock, the desktop file and icon name.
inline constexpr const char* kAppID = "com.onyxveil.Player";

struct Options {
  // Where the page's files come from; empty means the files embedded in the program.
  AssetLookup findAsset;
};

// Returns the process's exit status: 0 after a normal run or a handed-over second launch;
// 1 when the window shell cannot run (no display, for example), after logging one line
// that names the window shell and ends with the reason.
int Run(app::Bindings& bindings, int argc, char** argv, const Options& options = {});

}  // namespace onyx::shell::gtk
