// Starting a thread, the one way the program does it. The system may refuse a thread (too
// many of them, no memory): the start then answers "<what>: <cause>" and fn does not run,
// where a bare std::thread would throw and, uncaught, end the process.
//
//   auto t = core::StartThread("start sender", [q, ctx] { q->Run(ctx); });
//   if (!t) return core::Fail(t.error());
//   sender_ = std::move(*t);  // joined when sender_ goes
#pragma once

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.hpp"

namespace onyx::core {

template <class Fn>
Result<std::jthread> StartThread(std::string_view what, Fn&& fn) {
  try {
    return std::jthread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    return Fail(Errorf("{}: {}", what, e.what()));
  }
}

// A thread that nobody waits for. There are few, each for its reason:
//  - the deadline timer of contexts (core/context.cpp) serves every context until the
//    process ends;
//  - the WinHTTP transport's timer (api/transport_win.cpp) ends by itself once the
//    transport's machinery has gone; its last owner may be a request ending on that very
//    thread, which cannot join itself;
//  - opening the browser (shell/browser/system_*.cpp): a launcher may stay until the
//    browser it started has closed, which must not hold up the program's end;
//  - the demo site's stop-signal waiter (tools/demo-site/main.cpp) waits for a signal that
//    may never come.
template <class Fn>
Status StartDetached(std::string_view what, Fn&& fn) {
  auto t = StartThread(what, std::forward<Fn>(fn));
  if (!t) return Fail(t.error());
  t->detach();
  return {};
}

}  // namespace onyx::core
