// The socket calls the server makes, one file per platform (socket_io_posix.cpp,
// socket_io_win.cpp): blocking sockets, waits in poll, writes whole or failing.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// <windows.h> comes with them; its LoadLibrary macro would rename the application's
// operation of that name in every file that includes this one.
#undef LoadLibrary
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>
#endif

#include <cstdint>
#include <span>

#include "core/error.hpp"

#ifdef _WIN32
// The POSIX gather element, for the writers that build replies from parts. POSIX's names.
// NOLINTBEGIN(readability-identifier-naming)
struct iovec {
  void* iov_base;
  size_t iov_len;
};
// NOLINTEND(readability-identifier-naming)
#endif

namespace onyx::net::detail {

// A socket: a descriptor, or a SOCKET on Windows. kNoSock is none.
using Sock = std::intptr_t;
inline constexpr Sock kNoSock = -1;

// The error of the last failed socket call (errno, or WSAGetLastError on Windows).
int LastError();
// "<what>: <text>" for an error from LastError() (or errno for files).
core::Error Errno(const char* what, int err);
// A call that was interrupted and may simply be made again.
bool Interrupted(int err);

inline pollfd PollIn(Sock s) {
  pollfd p{};
  p.fd = static_cast<decltype(p.fd)>(s);
  p.events = POLLIN;
  return p;
}
// poll(2) / WSAPoll: the number of ready entries, 0 on timeout, -1 on error.
int Poll(pollfd* fds, size_t n, int timeoutMs);

// Reads what is there: > 0 bytes, 0 at the end of the stream, -1 on error (LastError);
// with now, never waits (an empty socket is an error for which WouldBlock holds).
std::int64_t Recv(Sock s, void* buf, size_t len, bool now);
bool WouldBlock(int err);

void Close(Sock s);
void ShutdownSend(Sock s);
void ShutdownBoth(Sock s);

// A TCP listener on addr (port 0: any free one); got is the address it listens on. It
// does not block: Accept with no connection waiting fails at once (AcceptTransient).
core::Result<Sock> ListenTCP(const sockaddr_in& addr, sockaddr_in& got);
// A blocking client connection to addr (tests and tools); recvBuf > 0 sets the receive
// buffer's size first. kNoSock when it cannot connect.
Sock ConnectTCP(const sockaddr_in& addr, int recvBuf = 0);
// Makes the next Close reset the connection (SO_LINGER 0), as a browser dropping a
// request may.
void ResetOnClose(Sock s);

// A new connection in blocking mode, not inherited by child processes, with Nagle off;
// kNoSock on failure.
Sock Accept(Sock listener);
// Accept errors that concern one connection only, and those that mean "out of
// descriptors or memory for now".
bool AcceptTransient(int err);
bool AcceptShortOfResources(int err);

// Writes to a vanished client fail with EPIPE instead of ending the process (a no-op
// where writes raise no signal).
void NoSigpipeOnThisThread();

// A flag that poll can wait on: readable once fired, for good.
class Wakeup {
 public:
  static core::Result<Wakeup> Make();
  Wakeup(Wakeup&& o) noexcept;
  Wakeup& operator=(Wakeup&&) = delete;
  ~Wakeup();
  void Fire();
  Sock Handle() const { return s_; }

 private:
  explicit Wakeup(Sock s) : s_(s) {}
  Sock s_;
};

// Writes every byte of parts (the array is consumed). more: more data follows at once,
// so the kernel may hold a short tail back to coalesce it with the next write.
core::Status SendAll(Sock s, std::span<iovec> parts, bool more = false);

// Sends count bytes of file fd from offset (sendfile(2) where there is one). A file that
// ends early gives "file shorter than expected".
core::Status SendFileRange(Sock sock, int fd, std::uint64_t offset, std::uint64_t count);

}  // namespace onyx::net::detail
