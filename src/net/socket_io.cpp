/*
 * Implements for POSIX the error text and two writers that finish or fail: a gather write through
 * sendmsg and a file-to-socket copy through sendfile. Both retry a call cut short by EINTR and
 * turn any other failure into a core error through Errno.
 */
#include "net/socket_io.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace onyx::net::detail {

core::Error Errno(const char* what, int err) {
  return core::Errorf("{}: {}", what, std::strerror(err));
}

// The array is rewritten as bytes go out. For example, lengths 3 and 5 with sendmsg returning 6
// drop the first entry and leave the second at offset 3, length 2. At most IOV_MAX entries go per
// call.
core::Status SendAll(int fd, std::span<iovec> parts, bool more) {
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

core::Status SendFileRange(int sock, int fd, std::uint64_t offset, std::uint64_t count) {
  auto off = static_cast<off_t>(offset);
  while (count > 0) {
    // The socket is blocking, so each call moves as much as the send buffer takes.
    size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(count, 1u << 30));
    ssize_t n = ::sendfile(sock, fd, &off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(Errno("sendfile", errno));
    }
    // Zero bytes while count is still owed means the file ended before offset + count.
    if (n == 0) return core::Fail(core::Error("sendfile: file shorter than expected"));
    count -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace onyx::net::detail
