#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "fsutil/file_lock.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::fsutil {

const core::Error& ErrLocked() {
  static const core::Error e = core::Error::Sentinel("locked by another process");
  return e;
}

core::Result<FileLock> FileLock::TryLock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(PathError("open", path, errno));
  // flock, not fcntl: its lock belongs to this open file, so a second lock in the same
  // process conflicts too, and closing some other descriptor of the file does not drop it.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return core::Fail(ErrLocked());
    return core::Fail(PathError("lock", path, err));
  }
  return FileLock(fd);
}

void FileLock::release() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));  // closing the only descriptor drops the lock
  handle_ = kNone;
}

}  // namespace onyx::fsutil
