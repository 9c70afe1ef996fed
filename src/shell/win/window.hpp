// The native window on Windows: Win32 with a WebView2 web view hosting the embedded page.
//
// Run takes the single-instance lock (a named mutex in the logon session's namespace),
// makes sure the WebView2 runtime is there (offering to install it otherwise), opens the
// window, loads the page and, while it loads, runs bindings.Startup on a thread of its own.
// Bound calls from the page each run on their own thread; events and window requests from
// any thread are carried to the window's thread. When the window has closed it calls
// bindings.Shutdown on the calling thread, waits for the threads it started, and returns.
//
// A second launch hands its arguments and working folder to the running instance
// (WM_COPYDATA to its message-only window; bindings.SecondLaunch runs on a thread of its
// own) and returns 0 without opening a window.
#pragma once

#include "app/shell.hpp"
#include "shell/win/page.hpp"

namespace onyx::shell::win {

// The application's identifier: the single-instance lock and the web view's profile folder.
inline constexpr const wchar_t* kAppID = L"com.onyxveil.Player";

struct Options {
  // Where the page's files come from; empty means the files embedded in the program.
  AssetLookup findAsset;
};

// Returns the process's exit status: 0 after a normal run or a handed-over second launch;
// 1 when the window shell cannot run (no usable WebView2 runtime, for example), after
// logging one line that names the window shell and ends with the reason.
int Run(app::Bindings& bindings, const Options& options = {});

}  // namespace onyx::shell::win
