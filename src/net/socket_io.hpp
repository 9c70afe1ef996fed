// Blocking writes on a connected socket, without SIGPIPE, whole or failing.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace onyx::net::detail {

// Writes every byte of parts (the array is consumed). more: more data follows at once,
// so the kernel may hold a short tail back to coalesce it with the next write.
core::Status SendAll(int fd, std::span<iovec> parts, bool more = false);

// Sends count bytes of file fd from offset with sendfile(2). A file that ends early
// gives "file shorter than expected".
core::Status SendFileRange(int sock, int fd, std::uint64_t offset, std::uint64_t count);

// The error of the last failed call, "<what>: <strerror>".
core::Error Errno(const char* what, int err);

}  // namespace onyx::net::detail
