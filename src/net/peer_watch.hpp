// Notices that a client went away while its request is being handled. The connection's
// own thread is busy in the handler then (waiting on the site, or blocked writing), so
// one thread per server watches every connection and cancels the running request's
// Context when the peer closes or resets the connection.
//
// The bookkeeping is shared (peer_watch.cpp); each platform file has the wait.
// Linux (peer_watch_posix.cpp): each socket is registered with epoll once for its whole
// life, for the hang-up events only (EPOLLRDHUP, EPOLLHUP, EPOLLERR; edge-triggered, no
// EPOLLIN): incoming requests never wake the watcher, and a request costs no system call
// here, only a lock. Windows (peer_watch_win.cpp): WSAPoll over the sockets whose request
// is running, asking for no event, so that only a hang-up or an error wakes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/socket_io.hpp"

namespace onyx::net::detail {

class PeerWatcher {
 public:
  static core::Result<std::unique_ptr<PeerWatcher>> New();
  ~PeerWatcher();
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Starts watching fd; answers a handle for the calls below, 0 when it cannot be
  // watched (the requests then just never learn of a hang-up).
  std::uint64_t Add(Sock fd);
  // While a request runs: gone is called (once, from the watcher's thread, or at once
  // when the peer has already hung up) when the peer closes or resets the connection.
  void Begin(std::uint64_t handle, core::CancelFunc gone);
  void End(std::uint64_t handle);
  // Ends the watch; must come before fd is closed.
  void Remove(std::uint64_t handle);

 private:
  PeerWatcher(Sock epfd, Wakeup stop);
  // Starts w's thread; when the system gives none, w is closed again.
  static core::Result<std::unique_ptr<PeerWatcher>> started(std::unique_ptr<PeerWatcher> w);

  // Platform parts, called under mu_ except loop and closePoller.
  bool watch(Sock fd, std::uint64_t handle);  // false when fd cannot be watched
  void unwatch(Sock fd);
  void runningChanged();  // a request began: Windows watches only those
  void loop();            // waits for hang-ups until stopping_
  void closePoller();

  // The peer of handle hung up: cancels its running request, and any that begins later.
  void hungUp(std::uint64_t handle);

  struct Entry {
    Sock Fd;
    bool HungUp = false;
    core::CancelFunc Gone;  // of the running request, if any
  };

  Sock epfd_;    // the epoll descriptor; unused on Windows
  Wakeup stop_;  // fired to end the loop (and, on Windows, when the watched set changes)
  std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace onyx::net::detail
