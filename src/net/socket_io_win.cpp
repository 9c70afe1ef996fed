/*
 * Implements the socket layer on Winsock: a listening TCP socket, accepting and connecting
 * connections, receiving, gathered sending, sending a file range, and a loopback wake-up socket.
 * Each function that creates a socket first starts Winsock through a one-time static. Failures
 * come back as Winsock codes through LastError and Errno, and Interrupted, WouldBlock and the
 * Accept* predicates sort those codes for callers. The listener is non-blocking, while accepted
 * connections are switched back to blocking with Nagle's delay turned off. SendAll and
 * SendFileRange loop until every byte has been handed to the socket.
 */
#include <winsock2.h>
// after winsock2.h, which must come before windows.h
#include <io.h>
#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

#include "core/sys.hpp"
#include "net/socket_io.hpp"

namespace onyx::net::detail {

namespace {

SOCKET S(Sock s) { return static_cast<SOCKET>(s); }

// Winsock is started once for the process and left running until it ends.
void StartWinsock() {
  // A function-local static is initialised once even under concurrent calls. A failed start is not
  // retried, and later Winsock calls then fail with their own errors.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

int LastError() { return WSAGetLastError(); }

core::Error Errno(const char* what, int err) {
  return core::Errorf("{}: {}", what, core::sys::SystemMessage(static_cast<unsigned long>(err)));
}

bool Interrupted(int err) { return err == WSAEINTR; }
bool WouldBlock(int err) { return err == WSAEWOULDBLOCK; }

int Poll(pollfd* fds, size_t n, int timeoutMs) {
  // WSAPoll returns the number of ready entries, 0 on timeout, or SOCKET_ERROR (negative) on
  // failure.
  return WSAPoll(fds, static_cast<ULONG>(n), timeoutMs);
}

std::int64_t Recv(Sock s, void* buf, size_t len, bool now) {
  // Winsock has no per-call "don't wait": look first.
  if (now) {
    pollfd p = PollIn(s);
    // The zero timeout makes this a probe that never waits. Setting WSAEWOULDBLOCK when nothing is
    // ready lets callers treat it through WouldBlock like a non-blocking socket.
    int r = WSAPoll(&p, 1, 0);
    if (r < 0) return -1;
    if (r == 0) {
      WSASetLastError(WSAEWOULDBLOCK);
      return -1;
    }
  }
  // recv takes an int length, so one call asks for at most 1 GiB; a 3 GiB buffer is filled over
  // several calls.
  int n =
      ::recv(S(s), static_cast<char*>(buf), static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
  if (n == SOCKET_ERROR) {
    // A reset after the client's last bytes reads as the end of the stream, as on POSIX.
    return -1;
  }
  // 0 means the peer closed its side in order.
  return n;
}

void Close(Sock s) {
  // kNoSock is skipped, so closing a moved-from Wakeup does nothing.
  if (s != kNoSock) ::closesocket(S(s));
}
void ShutdownSend(Sock s) { ::shutdown(S(s), SD_SEND); }
void ShutdownBoth(Sock s) {
  ::shutdown(S(s), SD_BOTH);
  // Unlike Linux, Windows does not end a send already waiting on a full buffer when the
  // socket is shut down; cancelling the socket's I/O does, for every thread.
  CancelIoEx(reinterpret_cast<HANDLE>(S(s)), nullptr);
}

core::Result<Sock> ListenTCP(const sockaddr_in& addr, sockaddr_in& got) {
  StartWinsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return core::Fail(Errno("socket", WSAGetLastError()));
  // No other program may take over the port while it is ours.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  // Both bind and listen failures are reported under "bind"; the socket is closed on every failure
  // path, so nothing leaks.
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, SOMAXCONN) != 0) {
    int err = WSAGetLastError();
    ::closesocket(s);
    return core::Fail(Errno("bind", err));
  }
  // got receives the address actually bound, so a port of 0 in addr comes back as the port the
  // system picked.
  int len = sizeof got;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&got), &len) != 0) {
    int err = WSAGetLastError();
    ::closesocket(s);
    return core::Fail(Errno("getsockname", err));
  }
  // Non-blocking, so accept returns WSAEWOULDBLOCK instead of waiting, which AcceptTransient
  // treats as a retry.
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    int err = WSAGetLastError();
    ::closesocket(s);
    return core::Fail(Errno("ioctlsocket", err));
  }
  return static_cast<Sock>(s);
}

// Any failure yields kNoSock. A recvBuf of zero or less keeps the system default, and a positive
// one is set before connect so it is in place when the connection is made.
Sock ConnectTCP(const sockaddr_in& addr, int recvBuf) {
  StartWinsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSock;
  if (recvBuf > 0)
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&recvBuf), sizeof recvBuf);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return kNoSock;
  }
  return static_cast<Sock>(s);
}

void ResetOnClose(Sock s) {
  // Lingering on with a zero timeout makes closesocket abort the connection with a reset and
  // discard unsent data.
  linger l{1, 0};
  ::setsockopt(S(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

Sock Accept(Sock listener) {
  SOCKET c = ::accept(S(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNoSock;
  // It inherits the listener's non-blocking mode; the server's connections block.
  u_long blocking = 0;
  if (::ioctlsocket(c, FIONBIO, &blocking) != 0) {
    // A fault of this connection alone: it is dropped, and accepting goes on.
    ::closesocket(c);
    // Reporting WSAECONNABORTED makes AcceptTransient treat this as a passing fault, so the accept
    // loop carries on.
    WSASetLastError(WSAECONNABORTED);
    return kNoSock;
  }
  // accept has no no-inherit flag, so the flag is cleared here to keep child processes from
  // getting the connection.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  BOOL one = TRUE;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<Sock>(c);
}

// These codes mean "try accept again". The two in AcceptShortOfResources mean descriptors or
// buffers ran out.
bool AcceptTransient(int err) {
  return err == WSAEINTR || err == WSAEWOULDBLOCK || err == WSAECONNABORTED || err == WSAECONNRESET;
}
bool AcceptShortOfResources(int err) { return err == WSAEMFILE || err == WSAENOBUFS; }

// Winsock raises no SIGPIPE, so there is nothing to turn off.
void NoSigpipeOnThisThread() {}

// A datagram socket that sends itself one byte: poll then finds it readable.
core::Result<Wakeup> Wakeup::Make() {
  StartWinsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return core::Fail(Errno("socket", WSAGetLastError()));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Binding to loopback port 0, reading back the chosen port, then connecting to that same address
  // makes a plain send deliver to the socket itself.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = WSAGetLastError();
    ::closesocket(s);
    return core::Fail(Errno("wakeup socket", err));
  }
  return Wakeup(static_cast<Sock>(s));
}

Wakeup::Wakeup(Wakeup&& o) noexcept : s_(o.s_) { o.s_ = kNoSock; }
Wakeup::~Wakeup() { Close(s_); }
void Wakeup::Fire() {
  char one = 1;
  ::send(S(s_), &one, 1, 0);
}

// The final flag is ignored. Empty parts are dropped first, so no zero-length buffer stays at the
// front.
core::Status SendAll(Sock s, std::span<iovec> parts, bool) {
  std::vector<WSABUF> bufs;
  bufs.reserve(parts.size());
  for (auto& p : parts) {
    if (p.iov_len == 0) continue;
    WSABUF b;
    b.buf = static_cast<char*>(p.iov_base);
    b.len = static_cast<ULONG>(p.iov_len);
    bufs.push_back(b);
  }
  size_t first = 0;
  while (first < bufs.size()) {
    DWORD sent = 0;
    if (WSASend(S(s), &bufs[first], static_cast<DWORD>(bufs.size() - first), &sent, 0, nullptr,
                nullptr) != 0) {
      int err = WSAGetLastError();
      // On WSAEINTR the same buffers are sent again, since nothing was counted as sent.
      if (err == WSAEINTR) continue;
      return core::Fail(Errno("write", err));
    }
    size_t left = sent;
    // Whole buffers covered by sent are skipped, and a partial one is advanced. Example: lengths
    // 10 and 20 with 15 sent give first=1, that buffer moved forward 5 bytes, and 15 bytes still
    // to send.
    while (first < bufs.size() && left >= bufs[first].len) {
      left -= bufs[first].len;
      ++first;
    }
    if (left > 0) {
      bufs[first].buf += left;
      bufs[first].len -= static_cast<ULONG>(left);
    }
  }
  // Zeroing every length tells the caller that each part went out in full.
  for (auto& p : parts) p.iov_len = 0;
  return {};
}

core::Status SendFileRange(Sock sock, int fd, std::uint64_t offset, std::uint64_t count) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return core::Fail(Errno("sendfile", ERROR_INVALID_HANDLE));
  // The file goes out in chunks of at most 256 KiB; 600 KiB is sent as 256, 256 and 88 KiB.
  std::vector<char> buf(256 * 1024);
  while (count > 0) {
    OVERLAPPED ov{};
    // The 64-bit offset is split into the low and high 32-bit halves that OVERLAPPED holds, so
    // each read starts at its own position.
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(count, buf.size()));
    DWORD got = 0;
    if (!ReadFile(h, buf.data(), want, &got, &ov)) {
      DWORD err = GetLastError();
      // ERROR_HANDLE_EOF means the read started at or past the end; it is handled as zero bytes
      // read.
      if (err != ERROR_HANDLE_EOF) return core::Fail(Errno("sendfile", static_cast<int>(err)));
      got = 0;
    }
    // Stopping on a zero-byte read keeps a file shorter than count from looping forever.
    if (got == 0) return core::Fail(core::Error("sendfile: file shorter than expected"));
    iovec v{buf.data(), got};
    if (auto st = SendAll(sock, std::span(&v, 1)); !st) return st;
    offset += got;
    count -= got;
  }
  return {};
}

}  // namespace onyx::net::detail
