// Filling the cache: de-duplicated downloads into temporary files renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>

#include "api/track.hpp"
#include "cache/cache.hpp"
#include "cache/download.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::cache {

namespace fs = std::filesystem;

namespace detail {

std::optional<core::Error> Judge(std::string_view kind, std::string_view id, const CopyOutcome& o) {
  if (o.copyErr) return core::Wrapf(*o.copyErr, "download {} {}", kind, id);
  if (o.flushErr) return *o.flushErr;
  if (o.closeErr) return *o.closeErr;
  if (o.declared >= 0 && o.copied != o.declared) {
    return core::Errorf("download {} {}: got {} of {} bytes", kind, id, o.copied, o.declared);
  }
  if (o.copied == 0) return core::Errorf("download {} {}: empty body", kind, id);
  return std::nullopt;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::Close() {
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error: never retry.
  return ::close(fd) == 0 ? 0 : errno;
}

core::Result<File> CreateTemp(const fs::path& dir, std::string_view id, fs::path& path) {
  int lastErr = EEXIST;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = dir / fmt::format(".{}.{}.tmp", id, core::RandomU32());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd);
    lastErr = errno;
    if (lastErr != EEXIST) break;
  }
  return core::Fail(fsutil::PathError("open", path, lastErr));
}

core::Status WriteAll(int fd, const char* data, size_t n, const fs::path& shown) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Fail(fsutil::PathError("write", shown, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace detail

namespace {

// Deletes the temporary file on every way out unless the rename took it away.
struct TempPath {
  fs::path path;
  ~TempPath() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// One download in progress, shared by every caller waiting for it. The download's task
// writes entry and err before firing; waiters read them only after the signal.
struct Cache::call {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  int waiters = 0;  // callers that joined, under the cache's mu_ (tests look at it)
  Entry entry;
  std::optional<core::Error> err;

  void fire() {
    {
      std::lock_guard lk(m);
      fired = true;
    }
    cv.notify_all();
  }
};

Cache::~Cache() {
  cancel_();
  // Running tasks see the cancellation, delete their temporary files and end; a task
  // ending now may still be moving itself to finished_, so collect under the lock.
  std::map<std::uint64_t, std::jthread> running;
  std::vector<std::jthread> ended;
  {
    std::lock_guard lk(mu_);
    running.swap(workers_);
    ended.swap(finished_);
  }
  running.clear();  // joins
  ended.clear();
}

core::Result<Entry> Cache::Fetch(const core::Context& ctx, std::string_view kind,
                                 std::string_view id) {
  if (auto e = Lookup(kind, id)) return *e;
  if (!api::ValidID(id)) return core::Fail(core::Errorf("invalid track id {}", core::Quote(id)));
  if (kind != api::kAudio && kind != api::kCover) {
    return core::Fail(core::Errorf("unknown media kind {}", core::Quote(kind)));
  }

  std::string key = fmt::format("{}/{}", kind, id);
  std::shared_ptr<call> c;
  std::vector<std::jthread> reap;
  {
    std::lock_guard lk(mu_);
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      c = it->second;
    } else {
      c = std::make_shared<call>();
      inflight_.emplace(key, c);
      std::uint64_t number = ++nextWorker_;
      try {
        workers_.emplace(number, std::jthread([this, c, key, number, k = std::string(kind),
                                               i = std::string(id)] {
                           core::Result<Entry> r = core::Fail(core::Error("download failed"));
                           try {
                             r = download(k, i);
                           } catch (const std::exception& ex) {
                             r = core::Fail(core::Errorf("download {} {}: {}", k, i, ex.what()));
                           }
                           if (r) {
                             c->entry = std::move(*r);
                           } else {
                             c->err = std::move(r.error());
                           }
                           {
                             std::lock_guard done(mu_);
                             inflight_.erase(key);
                             // This thread cannot join itself: hand its handle on.
                             if (auto w = workers_.find(number); w != workers_.end()) {
                               finished_.push_back(std::move(w->second));
                               workers_.erase(w);
                             }
                           }
                           c->fire();
                         }));
      } catch (const std::system_error& ex) {
        inflight_.erase(key);
        c->err = core::Errorf("download {} {}: start task: {}", kind, id, ex.what());
        c->fire();
      }
    }
    ++c->waiters;
    reap.swap(finished_);
  }
  reap.clear();  // tasks that have ended: joining them is brief

  // The caller's context ends only this wait; the download runs on under ctx_.
  core::Registration reg = ctx.OnDone([c] {
    std::lock_guard lk(c->m);
    c->cv.notify_all();
  });
  std::unique_lock lk(c->m);
  c->cv.wait(lk, [&] { return c->fired || ctx.Done(); });
  if (!c->fired) {
    auto why = ctx.Err();
    return core::Fail(why ? *why : core::ErrCanceled());
  }
  if (c->err) return core::Fail(*c->err);
  return c->entry;
}

int CacheTestPeer::Waiters(Cache& c, std::string_view key) {
  std::lock_guard lk(c.mu_);
  auto it = c.inflight_.find(key);
  return it == c.inflight_.end() ? 0 : it->second->waiters;
}

core::Result<Entry> Cache::download(const std::string& kind, const std::string& id) {
  auto opened = client_->OpenMedia(ctx_, kind, id, "");
  if (!opened) return core::Fail(opened.error());
  std::unique_ptr<api::Response> body = std::move(*opened);  // closed on every way out

  std::string mediaType = MediaTypeOf(body->Header("Content-Type"));
  std::string ext;
  if (auto it = extensionByType().find(mediaType); it != extensionByType().end()) {
    ext = it->second;
  } else {
    ext = ".bin";
    log::Printf("cache: {} {} has unknown content type {}, storing as {}", kind, id,
                core::Quote(mediaType), ext);
  }

  // Covers are bounded; audio is not, since a long track is still one track.
  const std::int64_t limit = kind == api::kCover ? kMaxCoverBytes : -1;
  if (limit >= 0 && body->ContentLength() > limit) {
    return core::Fail(core::Errorf("download {} {}: larger than {} bytes", kind, id, limit));
  }

  fs::path dir = dir_ / kind;
  TempPath tmp;
  auto file = detail::CreateTemp(dir, id, tmp.path);
  if (!file) {
    tmp.path.clear();  // nothing was created
    return core::Fail(file.error());
  }

  detail::CopyOutcome o;
  o.declared = body->ContentLength();
  // Each run of bytes that has arrived is written straight from the response's buffer.
  for (;;) {
    auto run = body->Next();
    if (!run) {
      o.copyErr = run.error();
      break;
    }
    if (run->empty()) break;
    if (limit >= 0 && o.copied + static_cast<std::int64_t>(run->size()) > limit) {
      o.copyErr = core::Errorf("larger than {} bytes", limit);
      break;
    }
    if (auto w = detail::WriteAll(file->fd(), run->data(), run->size(), tmp.path); !w) {
      o.copyErr = w.error();
      break;
    }
    o.copied += static_cast<std::int64_t>(run->size());
  }
  // Flush before the rename: a power cut must not leave a short or empty file under the
  // final name, which Lookup would hand out as complete for good. Only a file that is
  // going to be kept is flushed.
  bool keep = !o.copyErr && o.copied > 0 && (o.declared < 0 || o.copied == o.declared);
  if (keep && ::fsync(file->fd()) != 0) o.flushErr = fsutil::PathError("sync", tmp.path, errno);
  if (int e = file->Close(); e != 0) o.closeErr = fsutil::PathError("close", tmp.path, e);

  if (auto failed = detail::Judge(kind, id, o)) return core::Fail(*failed);

  fs::path final = dir / (id + ext);
  if (::rename(tmp.path.c_str(), final.c_str()) != 0) {
    return core::Fail(
        core::Errorf("rename {} {}: {}", tmp.path.string(), final.string(), std::strerror(errno)));
  }
  // The name is free again; another download may draw it, so it must not be deleted now.
  tmp.path.clear();
  return Entry{std::move(final), ContentTypeForExtension(ext)};
}

}  // namespace onyx::cache
