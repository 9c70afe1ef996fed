// An exclusive lock on a file, held for as long as the object lives. The operating system
// releases it when the holding process ends, however it ends (kill -9 included), so a lock
// never outlives its holder and a crashed program never blocks the next start.
//
// The platform's call lives in one file per platform: file_lock_posix.cpp (flock), and
// file_lock_win.cpp (LockFileEx) for Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include "core/error.hpp"

namespace onyx::fsutil {

// What TryLock answers when someone else holds the lock.
const core::Error& ErrLocked();

class FileLock {
 public:
  // Opens path (creating it, mode 0644, when missing) and locks it without waiting.
  // Another holder, another process or another FileLock of this one: ErrLocked(). Any
  // other failure: "<op> <path>: <reason>". The file's handle is not inherited by child
  // processes, so a program started from here cannot keep the lock alive.
  static core::Result<FileLock> TryLock(const std::filesystem::path& path);

  FileLock() = default;
  FileLock(FileLock&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      release();
      handle_ = std::exchange(o.handle_, kNone);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool Held() const { return handle_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t h) : handle_(h) {}
  void release();

  std::intptr_t handle_ = kNone;  // a file descriptor, or a HANDLE on Windows
};

}  // namespace onyx::fsutil
