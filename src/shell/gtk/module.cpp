// The entry point onyxplayer looks up after loading the window shell module.
#include "shell/gtk/module.hpp"

#include "shell/gtk/window.hpp"

extern "C" int onyx_shell_gtk_run(onyx::app::Bindings* bindings, int argc, char** argv) {
  return onyx::shell::gtk::Run(*bindings, argc, argv);
}
