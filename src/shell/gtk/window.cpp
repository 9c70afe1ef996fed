#include "shell/gtk/window.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib-unix.h>

#include "core/log.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/session.hpp"

namespace onyx::shell::gtk {

namespace {

// Why no display could be opened, in the words a user can act on.
std::string DisplayFailure() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  if ((!wayland || !*wayland) && (!x11 || !*x11))
    return "cannot open display: neither WAYLAND_DISPLAY nor DISPLAY is set";
  std::string names;
  if (wayland && *wayland) names += std::string("wayland ") + wayland;
  if (x11 && *x11) names += std::string(names.empty() ? "" : ", ") + "X11 " + x11;
  return "cannot open display (" + names + ")";
}

// Dark whatever the desktop prefers, also when its preference changes while we run.
void KeepDarkTheme() {
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                   G_CALLBACK(+[](GtkSettings* s, GParamSpec*) {
                     gboolean dark = FALSE;
                     g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
                     if (!dark) g_object_set(s, "gtk-application-prefer-dark-theme", TRUE, nullptr);
                   }),
                   nullptr);
}

}  // namespace

Session::Session(app::Bindings& bindings, AssetLookup findAsset)
    : WindowSession(bindings, std::move(findAsset)) {}

Session::~Session() {
  for (guint id : signalSources_) {
    if (id) g_source_remove(id);
  }
  if (app_) g_object_unref(app_);
}

int Session::Run(int argc, char** argv) {
  app_ = gtk_application_new(kAppID, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "command-line", G_CALLBACK(OnCommandLine), this);
  g_signal_connect(app_, "activate", G_CALLBACK(OnActivate), this);

  // Registering first gives the failure's message; g_application_run would only print it.
  // An unreachable session bus is no failure here: GLib then runs this process alone.
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
    log::Printf("gtk window shell: register {}: {}", kAppID, err ? err->message : "unknown error");
    g_clear_error(&err);
    return 1;
  }
  if (!g_application_get_is_remote(G_APPLICATION(app_))) {
    // The first instance on this bus, or alone without one: another process (browser mode,
    // or a window without a session bus) may still use the same data.
    if (!bindings_.ClaimDataFolder()) return 1;
    // Ending the session (SIGTERM) or ^C closes the window the ordinary way, so the stop
    // hook still runs and queued work is saved.
    signalSources_[0] = g_unix_signal_add(SIGTERM, OnQuitSignal, this);
    signalSources_[1] = g_unix_signal_add(SIGINT, OnQuitSignal, this);
  }
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  AfterWindowClosed();
  return status;
}

int Session::OnCommandLine(GApplication* app, GApplicationCommandLine* cmd, gpointer self) {
  auto* s = static_cast<Session*>(self);
  if (!g_application_command_line_get_is_remote(cmd)) {
    g_application_activate(app);
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmd);
  std::string dir = cwd ? cwd : "";
  s->HandOverSecondLaunch(std::move(args), std::move(dir));
  return 0;  // the second process ends with this status at once
}

void Session::OnActivate(GApplication*, gpointer self) {
  auto* s = static_cast<Session*>(self);
  if (s->windowOpened_) {
    if (s->window_) gtk_window_present(s->window_);
    return;
  }
  s->OpenWindow();
}

gboolean Session::OnQuitSignal(gpointer self) {
  auto* s = static_cast<Session*>(self);
  if (s->window_) {
    gtk_window_destroy(s->window_);
  } else {
    g_application_quit(G_APPLICATION(s->app_));
  }
  return G_SOURCE_CONTINUE;
}

void Session::OpenWindow() {
  windowOpened_ = true;
  KeepDarkTheme();
  UseWindowBackground();

  GtkWidget* window = gtk_application_window_new(app_);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, "ONYXVEIL Player");
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  gtk_widget_set_size_request(window, kWindowMinWidth, kWindowMinHeight);
  gtk_window_set_resizable(window_, TRUE);
  gtk_window_set_icon_name(window_, kAppID);
  gtk_widget_add_css_class(window, "onyx-player");
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](Session* s) {
                             s->window_ = nullptr;
                             s->view_ = nullptr;
                             s->pageStarted_ = false;
                           }),
                           this);
  PrepareForDesktop(window_);

  view_ = MakeWebView();
  gtk_window_set_child(window_, GTK_WIDGET(view_));
  // The page's process takes about a second to start: it starts while the window is shown,
  // which without a GPU takes most of a second too.
  webkit_web_view_load_uri(view_, kPageStartURL);
  gtk_window_present(window_);

  // The start hook runs while the page loads.
  StartApplication();
}

void Session::AfterWindowClosed() {
  StopApplication();
  // Replies and events queued for the page that is gone: release what they hold.
  DrainMainThread();
}

void Session::OnWindowThread(std::function<void()> fn) { OnMainThread(std::move(fn)); }

void Session::RestoreAndShow() {
  OnMainThread([this] {
    if (!window_) return;
    gtk_window_unminimize(window_);
    gtk_window_present(window_);
  });
}

int Run(app::Bindings& bindings, int argc, char** argv, const Options& options) {
  // The window's class on X11 (and the name in GLib's messages): the desktop file's name,
  // so docks and task bars match the window to its launcher and icon.
  g_set_prgname(kAppID);
  // The name the desktop shows for us where it names programs, the media controls among them.
  g_set_application_name("ONYXVEIL Player");
  if (!gtk_init_check()) {
    log::Printf("gtk window shell: {}", DisplayFailure());
    return 1;
  }
  Session session(bindings, options.findAsset);
  return session.Run(argc, argv);
}

}  // namespace onyx::shell::gtk
