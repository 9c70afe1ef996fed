// Hands work to the GTK main thread. GTK and WebKit objects may only be touched there,
// while bound calls, the start hook and the application's background work run elsewhere.
#pragma once

#include <functional>

namespace onyx::shell::gtk {

// Runs fn on the thread that owns the default main context: at once when called there,
// otherwise from that thread's main loop. Work still queued when the loop has ended runs
// when DrainMainThread is called.
void OnMainThread(std::function<void()> fn);

// Dispatches whatever is queued for the main thread without waiting for anything new.
// Called after the main loop has returned, so queued work (and what it holds) is released.
void DrainMainThread();

}  // namespace onyx::shell::gtk
