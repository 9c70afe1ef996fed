#include "fsutil/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace onyx::fsutil {

namespace fs = std::filesystem;

core::Error PathError(std::string_view op, const fs::path& path, int err) {
  return core::Errorf("{} {}: {}", op, path.string(), std::strerror(err));
}

namespace {

core::Status MkdirAll(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = MkdirAll(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return core::Fail(PathError("mkdir", dir, errno));
  return {};
}

// Deletes the temporary file on every way out; after the rename it deletes nothing.
struct TempGuard {
  fs::path path;
  ~TempGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

core::Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = path.parent_path();
  if (auto r = MkdirAll(dir); !r) return r;
  std::string base = path.filename().string();
  int fd = -1;
  fs::path tmp;
  int lastErr = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = (dir.empty() ? fs::path(".") : dir) /
          ("." + base + "." + std::to_string(core::RandomU32()) + ".tmp");
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    lastErr = errno;
    if (lastErr != EEXIST) break;
  }
  if (fd < 0) return core::Fail(PathError("open", tmp, lastErr));
  TempGuard guard{tmp};

  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;  // a zero-byte write for a non-empty buffer is no progress
      ::close(fd);
      return core::Fail(PathError("write", tmp, e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return core::Fail(PathError("sync", tmp, e));
  }
  if (::close(fd) != 0) return core::Fail(PathError("close", tmp, errno));
  if (::chmod(tmp.c_str(), mode) != 0) return core::Fail(PathError("chmod", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return core::Fail(
        core::Errorf("rename {} {}: {}", tmp.string(), path.string(), std::strerror(errno)));
  }
  return {};
}

core::Result<std::string> ReadWholeFile(const fs::path& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) {
      missing = true;
      return std::string();
    }
    return core::Fail(PathError("open", path, e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return core::Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace onyx::fsutil
