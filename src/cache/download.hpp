// Pieces of a download that need no network, kept apart so they can be checked alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace onyx::cache::detail {

// How copying a body into its temporary file went.
struct CopyOutcome {
  std::optional<core::Error> copyErr;   // reading the body or writing the file failed
  std::optional<core::Error> flushErr;  // flushing the file to stable storage failed
  std::optional<core::Error> closeErr;  // closing the file failed
  std::int64_t copied = 0;              // bytes written to the file
  std::int64_t declared = -1;           // length the response declared; -1: none
};

// Whether the temporary file may be renamed into place; the first failure in this order
// otherwise: copy, flush, close, declared length, empty body.
std::optional<core::Error> Judge(std::string_view kind, std::string_view id, const CopyOutcome& o);

// An open file descriptor, closed on every way out unless Close() was called.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File();
  int fd() const { return fd_; }
  // Closes now and answers close's errno (0 on success).
  int Close();

 private:
  int fd_ = -1;
};

// Creates dir/.<id>.<random u32>.tmp exclusively with mode 0600, drawing a new number when
// the name exists (at most 10,000 times).
core::Result<File> CreateTemp(const std::filesystem::path& dir, std::string_view id,
                              std::filesystem::path& path);

// Writes all of data, retrying short writes.
core::Status WriteAll(int fd, const char* data, size_t n, const std::filesystem::path& shown);

}  // namespace onyx::cache::detail

namespace onyx::cache {

class Cache;

// Lets tests see how many callers wait on the download of a key ("audio/abc"), so they
// can release a held site reply only once every caller has joined. 0: not in flight.
struct CacheTestPeer {
  static int Waiters(Cache& c, std::string_view key);
};

}  // namespace onyx::cache
