#include <windows.h>

#include "fsutil/file_lock.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::fsutil {

const core::Error& ErrLocked() {
  static const core::Error e = core::Error::Sentinel("locked by another process");
  return e;
}

core::Result<FileLock> FileLock::TryLock(const std::filesystem::path& path) {
  // No security attributes: the handle is not inherited. Others may still open the file
  // (to read what it says, or to try the lock themselves).
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(WinPathError("open", path, GetLastError()));
  // A lock belongs to its handle: a second handle of this process conflicts too.
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION) {
      return core::Fail(ErrLocked());
    }
    return core::Fail(WinPathError("lock", path, err));
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

void FileLock::release() {
  if (handle_ == kNone) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing the handle drops its lock
  handle_ = kNone;
}

}  // namespace onyx::fsutil
