// Windows back end of the atomic files: UTF-16 paths at the calls, CREATE_NEW for the
// exclusive temporary file, FlushFileBuffers and MoveFileExW with write-through.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <utility>

#include "core/sys.hpp"
#include "core/text.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::fsutil {

namespace fs = std::filesystem;

core::Error WinPathError(std::string_view op, const fs::path& path, unsigned long err) {
  // A full disk keeps its identity, as ENOSPC does on POSIX systems: callers stop trying.
  if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL)
    return core::Wrapf(ErrNoSpace(), "{} {}", op, core::sys::Narrow(path.native()));
  return core::Errorf("{} {}: {}", op, core::sys::Narrow(path.native()),
                      core::sys::SystemMessage(err));
}

namespace {

HANDLE H(AtomicFile::Handle h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

core::Status MkdirAll(const fs::path& dir) {
  if (dir.empty()) return {};
  DWORD attr = GetFileAttributesW(dir.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return core::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  if (dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto r = MkdirAll(dir.parent_path()); !r) return r;
  }
  if (!CreateDirectoryW(dir.c_str(), nullptr)) {
    DWORD e = GetLastError();
    // Someone else may have made it meanwhile; only a folder will do.
    if (e != ERROR_ALREADY_EXISTS) return core::Fail(WinPathError("mkdir", dir, e));
    attr = GetFileAttributesW(dir.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY))
      return core::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  return {};
}

core::Result<AtomicFile::Handle> AtomicFile::createNew(const fs::path& tmp, bool& taken) {
  // Shared for delete, so the temporary name can be removed while another handle is open.
  HANDLE h =
      CreateFileW(tmp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<Handle>(h);
  DWORD e = GetLastError();
  taken = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
  return core::Fail(WinPathError("open", tmp, e));
}

// After a successful rename tmp_ is empty, so this deletes nothing.
void AtomicFile::discard() {
  if (fd_ != -1) CloseHandle(H(fd_));
  fd_ = -1;
  if (!tmp_.empty()) DeleteFileW(tmp_.c_str());
  tmp_.clear();
}

core::Status AtomicFile::WriteAt(std::string_view data, off_t offset) {
  if (fd_ == -1) return closed();
  const char* p = data.data();
  size_t left = data.size();
  off_t at = offset;
  while (left > 0) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at));
    ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(H(fd_), p, chunk, &n, &ov))
      return core::Fail(WinPathError("write", tmp_, GetLastError()));
    if (n == 0) return core::Fail(PathError("write", tmp_, EIO));  // no progress
    p += n;
    at += n;
    left -= n;
  }
  noteWritten(offset, at);
  return {};
}

core::Status AtomicFile::Truncate(off_t size) {
  if (fd_ == -1) return closed();
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(H(fd_), FileEndOfFileInfo, &info, sizeof info))
    return core::Fail(WinPathError("truncate", tmp_, GetLastError()));
  noteTruncated(size);
  return {};
}

// Windows has no call that starts writeback without waiting; Commit's flush does it all.
core::Status AtomicFile::StartWriteback() {
  if (fd_ == -1) return closed();
  dirtyFrom_ = dirtyTo_ = 0;
  return {};
}

core::Status AtomicFile::Flush() {
  if (fd_ == -1) return closed();
  if (!FlushFileBuffers(H(fd_))) return core::Fail(WinPathError("sync", tmp_, GetLastError()));
  return {};
}

core::Status AtomicFile::Commit(mode_t mode) {
  if (fd_ == -1) return closed();
  if (!FlushFileBuffers(H(fd_))) {
    DWORD e = GetLastError();
    CloseHandle(H(std::exchange(fd_, -1)));
    return core::Fail(WinPathError("sync", tmp_, e));
  }
  if (!CloseHandle(H(std::exchange(fd_, -1))))
    return core::Fail(WinPathError("close", tmp_, GetLastError()));
  // Windows keeps no permission bits: the file takes its folder's access rights, which
  // for the data folders are the user's own.
  (void)mode;
  // A target held open without delete sharing (another rename over it in flight, a virus
  // scanner, an indexer) refuses the replace for a moment: try again for up to a second.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(tmp_.c_str(), path_.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      break;
    DWORD e = GetLastError();
    DWORD attr = GetFileAttributesW(path_.c_str());
    bool folder = attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
    if ((e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) && attempt < 100 && !folder) {
      Sleep(attempt < 10 ? 1 : 10);
      continue;
    }
    return core::Fail(core::Errorf("rename {} {}: {}", core::sys::Narrow(tmp_.native()),
                                   core::sys::Narrow(path_.native()), core::sys::SystemMessage(e)));
  }
  tmp_.clear();
  return {};
}

core::Result<int> OpenRegular(const fs::path& path, bool* missing) {
  if (missing) *missing = false;
  // Shared for writing and deleting, so that the cache and the documents can be replaced
  // or removed while a reader has them open, as on POSIX.
  HANDLE h = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if ((e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) && missing) *missing = true;
    return core::Fail(WinPathError("open", path, e));
  }
  // Folders, devices and pipes are refused at once.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return core::Fail(
        core::Errorf("open {}: not a regular file", core::sys::Narrow(path.native())));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return core::Fail(
        core::Errorf("open {}: not a regular file", core::sys::Narrow(path.native())));
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return core::Fail(PathError("open", path, EMFILE));
  }
  return fd;
}

core::Status RemoveFile(const fs::path& path) {
  if (!DeleteFileW(path.c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
      return core::Fail(WinPathError("remove", path, e));
  }
  return {};
}

core::Result<bool> RenameNoReplace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move refuses a taken name.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return core::Fail(core::Errorf("rename {} {}: {}", core::sys::Narrow(from.native()),
                                 core::sys::Narrow(to.native()), core::sys::SystemMessage(err)));
}

}  // namespace onyx::fsutil
