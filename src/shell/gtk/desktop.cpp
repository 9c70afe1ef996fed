/*
 * Styles and places the player's GTK window. A CSS rule gives windows of class onyx-player their
 * background. On X11, a realize handler asks for the dark theme variant and centres the surface
 * once, when it is first mapped. The handlers chain: PrepareForDesktop connects OnRealize, which
 * connects OnMappedChanged, which disconnects itself before centring.
 */
#include "shell/gtk/desktop.hpp"

#ifdef ONYX_HAVE_X11
#include <gdk/x11/gdkx.h>
#endif

namespace onyx::shell::gtk {

void UseWindowBackground() {
  // The provider is added to the default display once per process; later calls return at once.
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window.onyx-player { background-color: #050302; }", -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Adding the provider to the display takes a reference of its own, so dropping ours keeps the
  // rule in force.
  g_object_unref(css);
}

#ifdef ONYX_HAVE_X11

namespace {

void CentreOnMonitor(GdkSurface* surface) {
  GdkDisplay* display = gdk_surface_get_display(surface);
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_surface_get_scale_factor(surface);
  int w = gdk_surface_get_width(surface);
  int h = gdk_surface_get_height(surface);
  int x = area.x + (area.width - w) / 2;
  int y = area.y + (area.height - h) / 2;
  // Monitor and surface sizes are in logical pixels while XMoveWindow takes device pixels. At
  // scale 2, a monitor 1920 wide at x 0 and a window 800 wide give x 560, which is moved to 1120.
  XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface), x * scale,
              y * scale);
}

void OnMappedChanged(GdkSurface* surface, GParamSpec*, gpointer) {
  if (!gdk_surface_get_mapped(surface)) return;
  // Only the first time: later the user's placement stands.
  g_signal_handlers_disconnect_by_func(surface, reinterpret_cast<gpointer>(OnMappedChanged),
                                       nullptr);
  CentreOnMonitor(surface);
}

void OnRealize(GtkWidget* widget, gpointer) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
  gdk_x11_surface_set_theme_variant(surface, "dark");
  g_signal_connect(surface, "notify::mapped", G_CALLBACK(OnMappedChanged), nullptr);
}

}  // namespace

void PrepareForDesktop(GtkWindow* window) {
  g_signal_connect(window, "realize", G_CALLBACK(OnRealize), nullptr);
}

#else

void PrepareForDesktop(GtkWindow*) {}

#endif

}  // namespace onyx::shell::gtk
