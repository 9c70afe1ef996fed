#include "shell/gtk/main_thread.hpp"

#include <glib.h>

namespace onyx::shell::gtk {

namespace {

using Task = std::function<void()>;

gboolean RunTask(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void FreeTask(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void OnMainThread(std::function<void()> fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn();
    return;
  }
  // Not g_main_context_invoke: once the loop has ended it would run fn on the calling
  // thread, and GTK objects must never be touched from there.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunTask, new Task(std::move(fn)), FreeTask);
  g_source_attach(source, main);
  g_source_unref(source);
}

void DrainMainThread() {
  // Bounded: each round dispatches what is ready; work queued by that work follows next round.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace onyx::shell::gtk
