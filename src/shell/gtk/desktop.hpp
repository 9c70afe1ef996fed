// What the desktop shows of the window beyond GTK's portable calls: a dark frame and a
// centred first position, where the windowing system lets a program ask for them.
#pragma once

#include <gtk/gtk.h>

namespace onyx::shell::gtk {

// The window's own background (#050302), seen before the web view has drawn anything.
void UseWindowBackground();

// On X11: asks the window manager for the dark frame variant and centres the window on its
// monitor once it is mapped. On Wayland the compositor places windows and GTK's dark
// preference already covers the frame, so nothing is done there.
void PrepareForDesktop(GtkWindow* window);

}  // namespace onyx::shell::gtk
