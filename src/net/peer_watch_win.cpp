#include <winsock2.h>

#include <utility>
#include <vector>

#include "net/peer_watch.hpp"

namespace onyx::net::detail {

core::Result<std::unique_ptr<PeerWatcher>> PeerWatcher::New() {
  // The wakeup also tells the loop that the set of running requests changed.
  auto stop = Wakeup::Make();
  if (!stop) return core::Fail(stop.error());
  return started(std::unique_ptr<PeerWatcher>(new PeerWatcher(kNoSock, std::move(*stop))));
}

bool PeerWatcher::watch(Sock, std::uint64_t) { return true; }  // polled while running only

void PeerWatcher::unwatch(Sock) {}

void PeerWatcher::runningChanged() { stop_.Fire(); }

void PeerWatcher::closePoller() {}

void PeerWatcher::loop() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> handles;
  for (;;) {
    fds.clear();
    handles.clear();
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      for (auto& [h, e] : entries_) {
        if (!e.Gone || e.HungUp) continue;
        pollfd p{};
        p.fd = static_cast<SOCKET>(e.Fd);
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
      if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) hungUp(handles[i]);
    }
  }
}

}  // namespace onyx::net::detail
