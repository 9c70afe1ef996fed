/*
 * Holds the platform-independent half of the atomic document writes, together with the error forms
 * every back end shares. AtomicFile::Create picks a random temporary name beside the target and
 * lets the per-platform createNew open it. The object then records the written size and a dirty
 * byte range, which StartWriteback consumes. Its destructor, through discard, removes any
 * temporary file that Commit never renamed. WriteFileAtomic is simply Create, Append and Commit in
 * that order. RemoveStaleTemps and SetAside clean up after crashed writes and damaged documents,
 * and ReadWholeFile reads only what OpenRegular accepts.
 */
#include "fsutil/fsutil.hpp"

#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/text.hpp"

namespace onyx::fsutil {

namespace fs = std::filesystem;

// Built once, so every ENOSPC error wraps this same object and Is(ErrNoSpace()) matches whichever
// operation or path failed.
const core::Error& ErrNoSpace() {
  static const core::Error e = core::Error::Sentinel(std::strerror(ENOSPC));
  return e;
}

core::Error PathError(std::string_view op, const fs::path& path, int err) {
  // Wrapped instead of formatted so the no-space identity survives; any other errno becomes plain
  // text with no identity to test.
  if (err == ENOSPC) return core::Wrapf(ErrNoSpace(), "{} {}", op, path.string());
  return core::Errorf("{} {}: {}", op, path.string(), std::strerror(err));
}

core::Error PathError(std::string_view op, const fs::path& path, const std::error_code& ec) {
#ifdef _WIN32
  // libstdc++ reports Windows calls' failures with their GetLastError codes.
  if (ec.category() == std::system_category())
    return WinPathError(op, path, static_cast<unsigned long>(ec.value()));
#endif
  return PathError(op, path, ec.value());
}

// The source's temporary path is emptied and its descriptor set to -1, so its destructor neither
// closes nor deletes what this object now owns.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)),
      tmp_(std::exchange(o.tmp_, {})),
      fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      dirtyFrom_(o.dirtyFrom_),
      dirtyTo_(o.dirtyTo_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // Drops this object's own temporary file first; the self-move guard above keeps that from
    // deleting the file being kept.
    discard();
    path_ = std::move(o.path_);
    tmp_ = std::exchange(o.tmp_, {});
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    dirtyFrom_ = o.dirtyFrom_;
    dirtyTo_ = o.dirtyTo_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

core::Status AtomicFile::closed() const { return core::Fail(PathError("write", tmp_, EBADF)); }

// An empty write changes nothing. With no range pending the range starts afresh, otherwise it
// widens to cover both, gap included: pending [0,100) plus a write of [200,300) gives [0,300).
void AtomicFile::noteWritten(off_t from, off_t to) {
  if (to == from) return;
  size_ = std::max(size_, to);
  if (dirtyTo_ == dirtyFrom_) {
    dirtyFrom_ = from;
    dirtyTo_ = to;
  } else {
    dirtyFrom_ = std::min(dirtyFrom_, from);
    dirtyTo_ = std::max(dirtyTo_, to);
  }
}

// Dirty bytes past the new end are gone, so the range is clipped: [100,500) cut to 300 becomes
// [100,300), and cut to 50 becomes [50,50), which is empty.
void AtomicFile::noteTruncated(off_t size) {
  size_ = size;
  dirtyTo_ = std::min(dirtyTo_, size);
  dirtyFrom_ = std::min(dirtyFrom_, dirtyTo_);
}

core::Result<AtomicFile> AtomicFile::Create(const fs::path& path, bool makeDir,
                                            const fs::path& tempStem) {
  fs::path dir = path.parent_path();
  if (makeDir) {
    if (auto r = MkdirAll(dir); !r) return core::Fail(r.error());
  }
  // ".<stem>.<random u32>.tmp" beside the target.
  fs::path prefix = dir.empty() ? fs::path(".") : dir;
  // For "data/doc.json" the names come out as "data/.doc.json.<number>.tmp"; an empty folder part
  // means the current one.
  prefix /= ".";
  prefix += tempStem.empty() ? path.filename() : tempStem;
  prefix += ".";
  for (int attempt = 1;; ++attempt) {
    fs::path tmp = prefix;
    tmp += std::to_string(core::RandomU32()) + ".tmp";
    bool taken = false;
    auto h = createNew(tmp, taken);
    if (h) return AtomicFile(path, std::move(tmp), *h);
    // Only a name that already exists draws a new number; any other failure, or the 10,000th
    // clash, answers that open error.
    if (!taken || attempt == 10000) return core::Fail(h.error());
  }
}

core::Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  auto file = AtomicFile::Create(path);
  if (!file) return core::Fail(file.error());
  // A failed Append or Commit leaves the temporary file to the object's destructor, which deletes
  // it.
  if (auto st = file->Append(data); !st) return st;
  return file->Commit(mode);
}

std::vector<core::Error> RemoveStaleTemps(const fs::path& path) {
  std::vector<core::Error> failed;
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Matches Create's names when no tempStem was given; the middle must be 1 to 10 decimal digits,
  // as many as a u32 can have, so ".doc.json.42.tmp" is taken and ".doc.json.x.tmp" is skipped.
  const std::string prefix = "." + path.filename().string() + ".";
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  std::vector<fs::path> stale;
  // A folder that cannot be opened or read sets ec and ends the loop, which adds no error.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    std::string_view digits(name);
    digits = digits.substr(prefix.size(), digits.size() - prefix.size() - 4);
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    stale.push_back(it->path());
  }
  // Deleting happens only after the listing is done, so the folder is not changed while it is
  // being iterated.
  for (const auto& p : stale) {
    if (auto st = RemoveFile(p); !st) failed.push_back(st.error());
  }
  return failed;
}

core::Result<std::string> ReadWholeFile(const fs::path& path, bool& missing) {
  auto opened = OpenRegular(path, &missing);
  // Checked before the result because a missing file also arrives as a failed open; it answers
  // empty text and no error.
  if (missing) return std::string();
  if (!opened) return core::Fail(opened.error());
  int fd = *opened;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried; zero bytes means end of file.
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

core::Result<fs::path> SetAside(const fs::path& path,
                                const std::function<void(const fs::path&)>& beforeRename) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  // The stamp is local time to the second, so two set-asides within one second differ only by the
  // "-n" suffix.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = path.string() + ".corrupt-" + stamp;
  for (int n = 1; n <= 1000; ++n) {
    fs::path to = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    std::error_code ec;
    // A taken name is skipped before beforeRename is called; a dangling symlink counts as taken.
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    if (beforeRename) beforeRename(to);
    auto moved = RenameNoReplace(path, to);
    if (!moved) return core::Fail(moved.error());
    // False means something appeared at that name after the check, so the next suffix is tried.
    if (*moved) return to;
  }
  // Reached only when all 1000 names are taken.
  return core::Fail(
      core::Errorf("rename {} {}-1000: {}", path.string(), base, std::strerror(EEXIST)));
}

}  // namespace onyx::fsutil
