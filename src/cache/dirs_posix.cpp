/*
 * POSIX side of the cache folder helpers, built on dirent and the *at calls. List and ForEachName
 * open the folder through DirHandle, which closes it on every return. List classifies each entry
 * with EntryOf, which uses d_type and falls back to fstatat, then sorts the names. TreeBytes
 * recurses with openat relative to the parent's descriptor, so each level opens its children by
 * name without rebuilding a full path.
 */
#include "cache/dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fsutil/fsutil.hpp"

namespace onyx::cache::dirs {

namespace fs = std::filesystem;

namespace {

// True only for "." and ".."; names such as ".x" or "..." fall through to the callers.
bool IsDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Closes the DIR on every way out.
struct DirHandle {
  DIR* Dir = nullptr;
  explicit DirHandle(const fs::path& p) : Dir(::opendir(p.c_str())) {}
  ~DirHandle() {
    if (Dir) ::closedir(Dir);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
};

Name EntryOf(DIR* d, const dirent* e) {
  Name n{e->d_name};
  struct stat st;
  // Some filesystems leave d_type as DT_UNKNOWN, so the entry is stat'ed itself;
  // AT_SYMLINK_NOFOLLOW keeps a link to a folder from counting as one.
  if (e->d_type == DT_UNKNOWN) {
    n.IsDir =
        ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  } else {
    n.IsDir = e->d_type == DT_DIR;
  }
  if (e->d_type == DT_REG) {
    n.IsRegular = true;
  } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
    // Without the flag fstatat follows links, so a link to a regular file counts as regular; a
    // dangling link fails the call and stays false.
    n.IsRegular = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
  }
  return n;
}

// Folders nested deeper than this are not walked (a guard against runaway recursion).
constexpr int kMaxDepth = 64;

// The root may be a link (a cache folder moved elsewhere); links below it are not followed.
std::int64_t TreeBytes(int parentFd, const char* name, int depth) {
  // O_NOFOLLOW is set only below the root, so a linked root is entered while a link found deeper
  // fails to open and adds 0.
  int fd =
      ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0));
  if (fd < 0) return 0;
  // On success the DIR owns fd and closedir releases it; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  std::int64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    if (IsDot(e->d_name)) continue;
    struct stat st;
    // Entries that vanish or cannot be stat'ed are skipped; links are measured by their own size,
    // not their target's.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The root is depth 0; a folder at depth 64 still counts its files, but its subfolders add
      // nothing.
      if (depth < kMaxDepth) total += TreeBytes(fd, e->d_name, depth + 1);
    } else {
      total += st.st_size;
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

core::Result<std::vector<Name>> List(const fs::path& dir) {
  DirHandle h(dir);
  if (!h.Dir) return core::Fail(fsutil::PathError("open", dir, errno));
  std::vector<Name> out;
  for (;;) {
    // readdir returns null both at the end and on error, and only a reset errno tells the two
    // apart.
    errno = 0;
    dirent* e = ::readdir(h.Dir);
    if (!e) {
      if (errno != 0) return core::Fail(fsutil::PathError("readdirent", dir, errno));
      break;
    }
    if (IsDot(e->d_name)) continue;
    out.push_back(EntryOf(h.Dir, e));
  }
  // Plain std::string comparison, so the order is by bytes: "B" sorts before "a".
  std::sort(out.begin(), out.end(), [](const Name& a, const Name& b) { return a.Name < b.Name; });
  return out;
}

bool ForEachName(const fs::path& dir, const std::function<void(std::string_view)>& fn) {
  DirHandle h(dir);
  if (!h.Dir) return false;
  while (dirent* e = ::readdir(h.Dir)) {
    if (!IsDot(e->d_name)) fn(e->d_name);
  }
  return true;
}

// AT_FDCWD makes a relative dir resolve against the working folder.
std::int64_t TreeBytes(const fs::path& dir) { return TreeBytes(AT_FDCWD, dir.c_str(), 0); }

}  // namespace onyx::cache::dirs
