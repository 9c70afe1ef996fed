#include "net/peer_watch.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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
    int err = errno;
    ::close(ep);
    return core::Fail(Errno("epoll_ctl", err));
  }
  return std::unique_ptr<PeerWatcher>(new PeerWatcher(ep, std::move(*stop)));
}

PeerWatcher::PeerWatcher(Sock epfd, Wakeup stop) : epfd_(epfd), stop_(std::move(stop)) {
  thread_ = std::jthread([this] { loop(); });
}

PeerWatcher::~PeerWatcher() {
  stop_.Fire();
  thread_.join();
  ::close(static_cast<int>(epfd_));
}

std::uint64_t PeerWatcher::Add(Sock fd) {
  std::lock_guard lk(mu_);
  std::uint64_t h = next_++;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = h;
  entries_.emplace(h, Entry{fd});
  if (::epoll_ctl(static_cast<int>(epfd_), EPOLL_CTL_ADD, static_cast<int>(fd), &ev) < 0) {
    entries_.erase(h);
    return 0;
  }
  return h;
}

void PeerWatcher::Begin(std::uint64_t handle, core::CancelFunc gone) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return;
    if (!it->second.hungUp) {
      it->second.gone = std::move(gone);
      return;
    }
  }
  gone();  // the peer is gone already
}

void PeerWatcher::End(std::uint64_t handle) {
  core::CancelFunc drop;
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(handle); it != entries_.end())
    drop = std::exchange(it->second.gone, nullptr);
}

void PeerWatcher::Remove(std::uint64_t handle) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) return;
  ::epoll_ctl(static_cast<int>(epfd_), EPOLL_CTL_DEL, static_cast<int>(it->second.fd), nullptr);
  entries_.erase(it);
}

void PeerWatcher::loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(static_cast<int>(epfd_), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t h = events[i].data.u64;
      if (h == kStopHandle) return;
      core::CancelFunc gone;
      {
        std::lock_guard lk(mu_);
        auto it = entries_.find(h);
        if (it == entries_.end()) continue;  // removed meanwhile
        it->second.hungUp = true;
        gone = std::exchange(it->second.gone, nullptr);
      }
      if (gone) gone();
    }
  }
}

}  // namespace onyx::net::detail
