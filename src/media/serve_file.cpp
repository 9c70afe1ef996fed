#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "media/server.hpp"
#include "net/file_reply.hpp"

namespace onyx::media {

core::Status serveFile(net::ResponseWriter& w, const net::Request& r,
                       const std::filesystem::path& path, std::string_view contentType) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Errorf("open {}: {}", path.string(), std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) < 0)
    return core::Fail(core::Errorf("stat {}: {}", path.string(), std::strerror(errno)));
  // A folder opens fine but is no file to send.
  if (!S_ISREG(st.st_mode))
    return core::Fail(core::Errorf("{}: not a regular file", path.string()));

  w.Headers().Set("Content-Type", contentType);
  w.Headers().Set("Cache-Control", "no-store");
  net::ServeFileContent(w, r, fd, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
  return {};
}

}  // namespace onyx::media
