// POSIX back end of the atomic files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/text.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::fsutil {

namespace fs = std::filesystem;

core::Status MkdirAll(const fs::path& dir) {
  // An empty path stands for the current folder, which already exists.
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // Recurses up to the first ancestor that exists, then creates downward; the parent != dir test
  // stops at the root, whose parent is itself.
  if (!parent.empty() && parent != dir) {
    if (auto r = MkdirAll(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile; only a folder will do.
    if (e != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return core::Fail(PathError("mkdir", dir, e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

core::Result<AtomicFile::Handle> AtomicFile::createNew(const fs::path& tmp, bool& taken) {
  // O_EXCL makes an existing name fail with EEXIST, which Create reads as "taken" and retries;
  // 0600 holds until Commit's chmod.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  int e = errno;
  taken = e == EEXIST;
  return core::Fail(PathError("open", tmp, e));
}

// After a successful rename tmp_ is empty, so this deletes nothing.
void AtomicFile::discard() {
  // Closes before unlinking and leaves the object empty, so a second call does nothing.
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

core::Status AtomicFile::WriteAt(std::string_view data, off_t offset) {
  if (fd_ < 0) return closed();
  const char* p = data.data();
  size_t left = data.size();
  off_t at = offset;
  while (left > 0) {
    // pwrite may write fewer bytes than asked, so the loop keeps going from where it stopped.
    ssize_t n = ::pwrite(static_cast<int>(fd_), p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;  // a zero-byte write for a non-empty buffer is no progress
      return core::Fail(PathError("write", tmp_, e));
    }
    p += n;
    at += n;
    left -= static_cast<size_t>(n);
  }
  // Reached only when every byte was written; a failure part way leaves size_ and the dirty range
  // as they were.
  noteWritten(offset, at);
  return {};
}

core::Status AtomicFile::Truncate(off_t size) {
  if (fd_ < 0) return closed();
  int rc;
  do {
    rc = ::ftruncate(static_cast<int>(fd_), size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return core::Fail(PathError("truncate", tmp_, errno));
  noteTruncated(size);
  return {};
}

core::Status AtomicFile::StartWriteback() {
  if (fd_ < 0) return closed();
  off_t from = dirtyFrom_, to = dirtyTo_;
  // Reset before the call, so a range is never handed over twice, even when the call fails.
  dirtyFrom_ = dirtyTo_ = 0;
  if (to <= from) return {};
  if (::sync_file_range(static_cast<int>(fd_), from, to - from, SYNC_FILE_RANGE_WRITE) != 0) {
    int e = errno;
    // Not every file system has it; Commit's flush then does all the work.
    if (e == EINVAL || e == ENOSYS || e == ESPIPE || e == EOPNOTSUPP) return {};
    return core::Fail(PathError("sync", tmp_, e));
  }
  return {};
}

core::Status AtomicFile::Flush() {
  if (fd_ < 0) return closed();
  // fdatasync leaves out metadata not needed to read the data back; Commit's fsync covers the
  // rest.
  if (::fdatasync(static_cast<int>(fd_)) != 0) return core::Fail(PathError("sync", tmp_, errno));
  return {};
}

core::Status AtomicFile::Commit(mode_t mode) {
  if (fd_ < 0) return closed();
  // Order matters: the data is durable before the rename, so a crash leaves either the old file or
  // the complete new one. Setting fd_ to -1 makes a second Commit fail with closed(), while the
  // kept tmp_ lets the destructor delete the file.
  if (::fsync(static_cast<int>(fd_)) != 0) {
    int e = errno;
    ::close(static_cast<int>(std::exchange(fd_, -1)));
    return core::Fail(PathError("sync", tmp_, e));
  }
  if (::close(static_cast<int>(std::exchange(fd_, -1))) != 0)
    return core::Fail(PathError("close", tmp_, errno));
  if (::chmod(tmp_.c_str(), mode) != 0) return core::Fail(PathError("chmod", tmp_, errno));
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    return core::Fail(
        core::Errorf("rename {} {}: {}", tmp_.string(), path_.string(), std::strerror(errno)));
  }
  // The temporary name is now the target, so it is cleared to stop discard from unlinking it.
  tmp_.clear();
  return {};
}

core::Result<int> OpenRegular(const fs::path& path, bool* missing) {
  if (missing) *missing = false;
  // Non-blocking, so that opening a FIFO returns at once; O_NOCTTY, so that a terminal
  // never becomes ours.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT && missing) *missing = true;
    return core::Fail(PathError("open", path, e));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return core::Fail(PathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Fail(core::Errorf("open {}: not a regular file", path.string()));
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Clears O_NONBLOCK once the file is known to be regular, so callers read with ordinary blocking
  // reads.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return core::Fail(PathError("fcntl", path, e));
  }
  return fd;
}

core::Status RemoveFile(const fs::path& path) {
  // A missing file counts as success; unlink refuses a folder, and that error is reported.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::Fail(PathError("remove", path, errno));
  return {};
}

core::Result<bool> RenameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  // EINVAL or ENOSYS means the flag or the call is not supported here; symlink_status treats a
  // dangling link as something standing at to.
  if (err == EINVAL || err == ENOSYS) {
    // This file system cannot refuse to replace: look first, then rename.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) return false;
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    err = errno;
  }
  if (err == EEXIST) return false;
  return core::Fail(core::Errorf("rename {} {}: {}", from.string(), to.string(), std::strerror(err)));
}

}  // namespace onyx::fsutil
