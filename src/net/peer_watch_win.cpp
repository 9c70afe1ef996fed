#include <winsock2.h>

#include <utility>
#include <vector>

#include "net/peer_watch.hpp"

namespace onyx::net::detail {

core::Result<std::unique_ptr<PeerWatcher>> PeerWatcher::New() {
  auto stop = Wakeup::Make();
  if (!stop) return core::Fail(stop.error());
  // A second wakeup tells the loop that the set of running requests changed.
  return std::unique_ptr<PeerWatcher>(new PeerWatcher(kNoSock, std::move(*stop)));
}

PeerWatcher::PeerWatcher(Sock epfd, Wakeup stop) : epfd_(epfd), stop_(std::move(stop)) {
  thread_ = std::jthread([this] { loop(); });
}

PeerWatcher::~PeerWatcher() {
  {
    std::lock_guard lk(mu_);
    next_ = 0;  // tells the loop to end
  }
  stop_.Fire();
  thread_.join();
}

std::uint64_t PeerWatcher::Add(Sock fd) {
  std::lock_guard lk(mu_);
  std::uint64_t h = next_++;
  entries_.emplace(h, Entry{fd});
  return h;
}

void PeerWatcher::Begin(std::uint64_t handle, core::CancelFunc gone) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return;
    if (!it->second.hungUp) {
      it->second.gone = std::move(gone);
      stop_.Fire();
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
  entries_.erase(handle);
}

void PeerWatcher::loop() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> handles;
  for (;;) {
    fds.clear();
    handles.clear();
    {
      std::lock_guard lk(mu_);
      if (next_ == 0) return;
      for (auto& [h, e] : entries_) {
        if (!e.gone || e.hungUp) continue;
        pollfd p{};
        p.fd = static_cast<SOCKET>(e.fd);
        p.events = 0;  // hang-ups and errors only: a request body waiting must not wake us
        fds.push_back(p);
        handles.push_back(h);
      }
    }
    // The wakeup socket stays readable once fired: drain it before waiting again.
    char sink[64];
    for (pollfd p = PollIn(stop_.Handle()); WSAPoll(&p, 1, 0) > 0; p = PollIn(stop_.Handle())) {
      if (::recv(static_cast<SOCKET>(stop_.Handle()), sink, sizeof sink, 0) <= 0) break;
    }
    pollfd wake = PollIn(stop_.Handle());
    fds.push_back(wake);
    // A short bound as well: requests that begin between the copy and the wait are seen
    // at the next turn even if their wakeup was drained above.
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 200);
    if (n <= 0) continue;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))) continue;
      core::CancelFunc gone;
      {
        std::lock_guard lk(mu_);
        auto it = entries_.find(handles[i]);
        if (it == entries_.end()) continue;
        it->second.hungUp = true;
        gone = std::exchange(it->second.gone, nullptr);
      }
      if (gone) gone();
    }
  }
}

}  // namespace onyx::net::detail
