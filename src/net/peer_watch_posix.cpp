/*
 * Watches sockets with epoll so a separate loop thread learns when a peer hangs up. New creates
 * the epoll instance and registers the wakeup under handle 0 before passing the watcher to
 * started. watch adds each socket under its caller's handle and unwatch removes it. loop blocks in
 * epoll_wait and calls hungUp with each reported handle until the wakeup fires. A watched socket
 * must not use handle 0, or its event would end the loop.
 */
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "net/peer_watch.hpp"
#include "net/socket_io.hpp"

namespace onyx::net::detail {

namespace {
constexpr std::uint64_t kStopHandle = 0;
}

core::Result<std::unique_ptr<PeerWatcher>> PeerWatcher::New() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return core::Fail(Errno("epoll_create1", errno));
  auto stop = Wakeup::Make();
  if (!stop) {
    ::close(ep);
    return core::Fail(stop.error());
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopHandle;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, static_cast<int>(stop->Handle()), &ev) < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(ep);
    return core::Fail(Errno("epoll_ctl", err));
  }
  return started(std::unique_ptr<PeerWatcher>(new PeerWatcher(ep, std::move(*stop))));
}

bool PeerWatcher::watch(Sock fd, std::uint64_t handle) {
  epoll_event ev{};
  // EPOLLRDHUP, together with the hang-up and error events that epoll always reports, means
  // pending request bytes never wake the loop; edge-triggering reports each hang-up once rather
  // than on every wait.
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = handle;
  return ::epoll_ctl(static_cast<int>(epfd_), EPOLL_CTL_ADD, static_cast<int>(fd), &ev) == 0;
}

void PeerWatcher::unwatch(Sock fd) {
  ::epoll_ctl(static_cast<int>(epfd_), EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
}

void PeerWatcher::runningChanged() {}  // every socket is watched for its whole life

void PeerWatcher::closePoller() { ::close(static_cast<int>(epfd_)); }

void PeerWatcher::loop() {
  epoll_event events[64];
  for (;;) {
    // Up to 64 events per turn; any beyond that come at the next turn.
    int n = ::epoll_wait(static_cast<int>(epfd_), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t h = events[i].data.u64;
      // The rest of this batch is not passed to hungUp.
      if (h == kStopHandle) return;
      hungUp(h);
    }
  }
}

}  // namespace onyx::net::detail
