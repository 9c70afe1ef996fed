/*
 * Implements the socket layer with Linux calls: errno-based error helpers, poll and recv wrappers,
 * listener and client setup, accept with per-connection options, an eventfd wakeup flag and the
 * whole-write helpers. Listeners are non-blocking while accepted and client sockets block, so
 * readiness comes from Poll and writes loop until done. Every descriptor made here is
 * close-on-exec.
 */
#include "net/socket_io.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace onyx::net::detail {

core::Error Errno(const char* what, int err) {
  return core::Errorf("{}: {}", what, std::strerror(err));
}

int LastError() { return errno; }
bool Interrupted(int err) { return err == EINTR; }
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int Poll(pollfd* fds, size_t n, int timeoutMs) {
  return ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
}

std::int64_t Recv(Sock s, void* buf, size_t len, bool now) {
  // MSG_DONTWAIT affects this one call only and leaves the socket's blocking mode as it is.
  return ::recv(static_cast<int>(s), buf, len, now ? MSG_DONTWAIT : 0);
}

void Close(Sock s) {
  // Negative values, kNoSock included, are skipped, so a moved-from Wakeup closes nothing.
  if (s >= 0) ::close(static_cast<int>(s));
}
void ShutdownSend(Sock s) { ::shutdown(static_cast<int>(s), SHUT_WR); }
void ShutdownBoth(Sock s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

core::Result<Sock> ListenTCP(const sockaddr_in& addr, sockaddr_in& got) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::Fail(Errno("socket", errno));
  // A port can be taken again at once after a restart, whatever connections of the last
  // run linger on it (their sockets inherit this from the listener, which the kernel asks).
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(fd, SOMAXCONN) < 0) {
    // errno is saved before close can overwrite it; a failing listen is also reported as "bind".
    int err = errno;
    ::close(fd);
    return core::Fail(Errno("bind", err));
  }
  socklen_t len = sizeof got;
  // With port 0 in addr, the port the kernel chose is read back into got here.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) < 0) {
    int err = errno;
    ::close(fd);
    return core::Fail(Errno("getsockname", err));
  }
  return fd;
}

Sock ConnectTCP(const sockaddr_in& addr, int recvBuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSock;
  if (recvBuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof recvBuf);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return kNoSock;
  }
  return fd;
}

void ResetOnClose(Sock s) {
  // Linger on with a zero timeout: close drops unsent data and resets the connection.
  linger l{1, 0};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

Sock Accept(Sock listener) {
  // Without SOCK_NONBLOCK the new socket blocks, whatever the listener does.
  int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  // errno from accept4 is left as it is, so callers can read LastError and sort it with
  // AcceptTransient or AcceptShortOfResources.
  if (c < 0) return kNoSock;
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

bool AcceptTransient(int err) {
  return err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO;
}
bool AcceptShortOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void NoSigpipeOnThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // Only the calling thread's mask changes; sendfile has no MSG_NOSIGNAL flag, so this blocked
  // mask is what keeps a broken pipe there from ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

core::Result<Wakeup> Wakeup::Make() {
  // Nothing here reads the counter, so after one Fire it stays nonzero and poll keeps reporting
  // the handle readable.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return core::Fail(Errno("eventfd", errno));
  return Wakeup(fd);
}

Wakeup::Wakeup(Wakeup&& o) noexcept : s_(std::exchange(o.s_, kNoSock)) {}
Wakeup::~Wakeup() { Close(s_); }
void Wakeup::Fire() {
  std::uint64_t one = 1;
  (void)!::write(static_cast<int>(s_), &one, sizeof one);
}

core::Status SendAll(Sock s, std::span<iovec> parts, bool more) {
  int fd = static_cast<int>(s);
  size_t first = 0;
  while (first < parts.size() && parts[first].iov_len == 0) ++first;
  while (first < parts.size()) {
    msghdr msg{};
    msg.msg_iov = &parts[first];
    msg.msg_iovlen = std::min<size_t>(parts.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(Errno("write", errno));
    }
    // Entries the kernel took whole are dropped, and a partly sent one is advanced in place:
    // lengths 3 and 5 with n = 6 leave the second at offset 3, length 2.
    auto left = static_cast<size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (left > 0) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
    while (first < parts.size() && parts[first].iov_len == 0) ++first;
  }
  return {};
}

core::Status SendFileRange(Sock s, int fd, std::uint64_t offset, std::uint64_t count) {
  int sock = static_cast<int>(s);
  auto off = static_cast<off_t>(offset);
  while (count > 0) {
    // The socket is blocking, so each call moves as much as the send buffer takes.
    size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(count, 1u << 30));
    ssize_t n = ::sendfile(sock, fd, &off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(Errno("sendfile", errno));
    }
    // Zero with bytes still owed means the file ended before offset + count.
    if (n == 0) return core::Fail(core::Error("sendfile: file shorter than expected"));
    count -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace onyx::net::detail
