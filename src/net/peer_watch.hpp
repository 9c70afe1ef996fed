// Notices that a client went away while its request is being handled. The connection's
// own thread is busy in the handler then (waiting on the site, or blocked writing), so
// one thread per server watches every such socket with epoll and cancels the request's
// Context when the peer closes or resets the connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"

namespace onyx::net::detail {

class PeerWatcher {
 public:
  static core::Result<std::unique_ptr<PeerWatcher>> New();
  ~PeerWatcher();
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Calls gone (once, from the watcher's thread) when the peer of fd closes or resets.
  // Bytes arriving instead (a pipelined request) end the watch without a call. Answers a
  // handle for Unwatch, 0 when the socket cannot be watched.
  std::uint64_t Watch(int fd, core::CancelFunc gone);
  // Ends the watch; afterwards gone is not called and fd is not touched. Must come
  // before fd is closed.
  void Unwatch(std::uint64_t handle);

 private:
  PeerWatcher(int epfd, int stopfd);
  void loop();

  struct Entry {
    int fd;
    core::CancelFunc gone;
  };

  int epfd_;
  int stopfd_;
  std::mutex mu_;  // guards entries_; held while the watcher peeks at a socket
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
  std::jthread thread_;
};

}  // namespace onyx::net::detail
