// The window shell as a loadable module: its one entry point and where the program finds it.
#pragma once

#include "app/shell.hpp"

// Runs the window shell as onyx::shell::gtk::Run does; looked up by this name.
extern "C" int onyx_shell_gtk_run(onyx::app::Bindings* bindings, int argc, char** argv);

namespace onyx::shell::gtk {

inline constexpr const char* kModuleEntry = "onyx_shell_gtk_run";
// Relative to the folder of the onyxplayer executable, in the build tree and when installed.
inline constexpr const char* kModulePath = "../lib/onyxplayer/onyxplayer-gtk.so";

}  // namespace onyx::shell::gtk
