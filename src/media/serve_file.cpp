/*
 * Serves a cached file: opens it only if it is a regular file, takes size and modification time
 * from fstat on the same descriptor, sets the type and caching fields, then hands the descriptor
 * to net::ServeFileContent. Both failures return before any field is set.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fsutil/fsutil.hpp"
#include "media/server.hpp"
#include "net/file_reply.hpp"

namespace onyx::media {

core::Status ServeFile(net::ResponseWriter& w, const net::Request& r,
                       const std::filesystem::path& path, std::string_view contentType) {
  // A FIFO or device in the cache's place is refused at once, never waited on.
  auto opened = fsutil::OpenRegular(path);
  if (!opened) return core::Fail(opened.error());
  int fd = *opened;
  // Closes the descriptor on every return, the fstat failure included.
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) < 0)
    return core::Fail(core::Errorf("stat {}: {}", path.string(), std::strerror(errno)));

  w.Headers().Set("Content-Type", contentType);
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  net::ServeFileContent(w, r, fd, static_cast<std::uint64_t>(st.st_size), st.st_mtime);
  return {};
}

}  // namespace onyx::media
