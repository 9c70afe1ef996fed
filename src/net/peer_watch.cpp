// What both platforms keep about the watched connections; the waiting is in
// peer_watch_posix.cpp and peer_watch_win.cpp.
#include "net/peer_watch.hpp"

#include <utility>

#include "core/thread.hpp"

namespace onyx::net::detail {

PeerWatcher::PeerWatcher(Sock epfd, Wakeup stop) : epfd_(epfd), stop_(std::move(stop)) {}

core::Result<std::unique_ptr<PeerWatcher>> PeerWatcher::started(std::unique_ptr<PeerWatcher> w) {
  auto t = core::StartThread("start peer watcher", [p = w.get()] { p->loop(); });
  if (!t) return core::Fail(t.error());
  w->thread_ = std::move(*t);
  return w;
}

PeerWatcher::~PeerWatcher() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  stop_.Fire();
  if (thread_.joinable()) thread_.join();
  closePoller();
}

std::uint64_t PeerWatcher::Add(Sock fd) {
  std::lock_guard lk(mu_);
  std::uint64_t h = next_++;
  entries_.emplace(h, Entry{fd});
  if (!watch(fd, h)) {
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
    if (!it->second.HungUp) {
      it->second.Gone = std::move(gone);
      runningChanged();
      return;
    }
  }
  gone();  // the peer is gone already
}

void PeerWatcher::End(std::uint64_t handle) {
  core::CancelFunc drop;  // released after the lock
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(handle); it != entries_.end())
    drop = std::exchange(it->second.Gone, nullptr);
}

void PeerWatcher::Remove(std::uint64_t handle) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) return;
  unwatch(it->second.Fd);
  entries_.erase(it);
}

void PeerWatcher::hungUp(std::uint64_t handle) {
  core::CancelFunc gone;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return;  // removed meanwhile
    it->second.HungUp = true;
    gone = std::exchange(it->second.Gone, nullptr);
  }
  if (gone) gone();
}

}  // namespace onyx::net::detail
