#include "net/peer_watch.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket_io.hpp"

namespace onyx::net::detail {

namespace {
constexpr std::uint64_t kStopHandle = 0;
}

core::Result<std::unique_ptr<PeerWatcher>> PeerWatcher::New() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return core::Fail(Errno("epoll_create1", errno));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int err = errno;
    ::close(ep);
    return core::Fail(Errno("eventfd", err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopHandle;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, stop, &ev) < 0) {
    int err = errno;
    ::close(stop);
    ::close(ep);
    return core::Fail(Errno("epoll_ctl", err));
  }
  return std::unique_ptr<PeerWatcher>(new PeerWatcher(ep, stop));
}

PeerWatcher::PeerWatcher(int epfd, int stopfd) : epfd_(epfd), stopfd_(stopfd) {
  thread_ = std::jthread([this] { loop(); });
}

PeerWatcher::~PeerWatcher() {
  std::uint64_t one = 1;
  (void)!::write(stopfd_, &one, sizeof one);
  thread_.join();
  ::close(stopfd_);
  ::close(epfd_);
}

std::uint64_t PeerWatcher::Watch(int fd, core::CancelFunc gone) {
  std::lock_guard lk(mu_);
  std::uint64_t h = next_++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = h;
  entries_.emplace(h, Entry{fd, std::move(gone)});
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
    entries_.erase(h);
    return 0;
  }
  return h;
}

void PeerWatcher::Unwatch(std::uint64_t handle) {
  if (handle == 0) return;
  std::lock_guard lk(mu_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void PeerWatcher::loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t h = events[i].data.u64;
      if (h == kStopHandle) return;
      core::CancelFunc gone;
      {
        // Holding the lock keeps Unwatch, and so the close of fd, from overtaking the peek.
        std::lock_guard lk(mu_);
        auto it = entries_.find(h);
        if (it == entries_.end()) continue;
        char c;
        ssize_t got = ::recv(it->second.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) continue;  // the client sent more: not gone; the one-shot watch ends
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
          ev.data.u64 = h;
          ::epoll_ctl(epfd_, EPOLL_CTL_MOD, it->second.fd, &ev);
          continue;
        }
        gone = std::move(it->second.gone);
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        entries_.erase(it);
      }
      if (gone) gone();
    }
  }
}

}  // namespace onyx::net::detail
