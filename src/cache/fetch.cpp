// Filling the cache: de-duplicated downloads into temporary files renamed into place.
#include <condition_variable>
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
  if (o.CopyErr) return core::Wrapf(*o.CopyErr, "download {} {}", kind, id);
  if (o.Declared >= 0 && o.Copied != o.Declared) {
    return core::Errorf("download {} {}: got {} of {} bytes", kind, id, o.Copied, o.Declared);
  }
  if (o.Copied == 0) return core::Errorf("download {} {}: empty body", kind, id);
  return std::nullopt;
}

}  // namespace detail

// One download in progress, shared by every caller waiting for it. The download's task
// writes entry and err before firing; waiters read them only after the signal.
struct Cache::Call {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Fired = false;
  int Waiters = 0;  // callers that joined, under the cache's mu_ (tests look at it)
  Entry Found;
  std::optional<core::Error> Err;

  void Fire() {
    {
      std::lock_guard lk(Mu);
      Fired = true;
    }
    Cv.notify_all();
  }
};

Cache::~Cache() {
  // Running tasks see the cancellation, delete their temporary files and end.
  cancel_();
  downloads_.JoinAll();
}

core::Result<Entry> Cache::Fetch(const core::Context& ctx, std::string_view kind,
                                 std::string_view id) {
  if (auto e = Lookup(kind, id)) return *e;
  if (!api::ValidID(id)) return core::Fail(core::Errorf("invalid track id {}", core::Quote(id)));
  if (kind != api::kAudio && kind != api::kCover) {
    return core::Fail(core::Errorf("unknown media kind {}", core::Quote(kind)));
  }

  std::string key = fmt::format("{}/{}", kind, id);
  std::shared_ptr<Call> c;
  {
    std::lock_guard lk(mu_);
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      c = it->second;
    } else {
      c = std::make_shared<Call>();
      inflight_.emplace(key, c);
      auto started = downloads_.Start([this, c, key, k = std::string(kind), i = std::string(id)] {
        core::Result<Entry> r = core::Fail(core::Error("download failed"));
        try {
          r = download(k, i);
        } catch (const std::exception& ex) {
          r = core::Fail(core::Errorf("download {} {}: {}", k, i, ex.what()));
        }
        if (r) {
          c->Found = std::move(*r);
        } else {
          c->Err = std::move(r.error());
        }
        {
          std::lock_guard done(mu_);
          inflight_.erase(key);
        }
        c->Fire();
      });
      if (!started) {
        inflight_.erase(key);
        c->Err = core::Wrapf(started.error(), "download {} {}", kind, id);
        c->Fire();
      }
    }
    ++c->Waiters;
  }

  // The caller's context ends only this wait; the download runs on under ctx_.
  core::Registration reg = ctx.OnDone([c] {
    std::lock_guard lk(c->Mu);
    c->Cv.notify_all();
  });
  std::unique_lock lk(c->Mu);
  c->Cv.wait(lk, [&] { return c->Fired || ctx.Done(); });
  if (!c->Fired) {
    auto why = ctx.Err();
    return core::Fail(why ? *why : core::ErrCanceled());
  }
  if (c->Err) return core::Fail(*c->Err);
  return c->Found;
}

int CacheTestPeer::Waiters(Cache& c, std::string_view key) {
  std::lock_guard lk(c.mu_);
  auto it = c.inflight_.find(key);
  return it == c.inflight_.end() ? 0 : it->second->Waiters;
}

core::Result<Entry> Cache::download(const std::string& kind, const std::string& id) {
  auto opened = client_->OpenMedia(ctx_, kind, id, "");
  if (!opened) return core::Fail(opened.error());
  std::unique_ptr<api::Response> body = std::move(*opened);  // closed on every way out

  std::string mediaType = MediaTypeOf(body->Header("Content-Type"));
  std::string ext;
  if (auto it = ExtensionByType().find(mediaType); it != ExtensionByType().end()) {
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

  // Written to ".<stem>.<digits>.tmp" beside the final name, which it replaces only once
  // the whole body is there and flushed: a power cut must not leave a short file under
  // the final name, which Lookup would hand out as complete for good. The temporary file
  // goes on every other way out.
  const std::string stem = FileStem(id);
  fs::path final = dir_ / kind / (stem + ext);
  auto file = fsutil::AtomicFile::Create(final, /*makeDir=*/false, stem);
  if (!file) return core::Fail(file.error());

  detail::CopyOutcome o;
  o.Declared = body->ContentLength();
  // Each run of bytes that has arrived is written straight from the response's buffer.
  for (;;) {
    auto run = body->Next();
    if (!run) {
      o.CopyErr = run.error();
      break;
    }
    if (run->empty()) break;
    if (limit >= 0 && o.Copied + static_cast<std::int64_t>(run->size()) > limit) {
      o.CopyErr = core::Errorf("larger than {} bytes", limit);
      break;
    }
    if (auto w = file->Append(*run); !w) {
      o.CopyErr = w.error();
      break;
    }
    o.Copied += static_cast<std::int64_t>(run->size());
  }
  if (auto failed = detail::Judge(kind, id, o)) return core::Fail(*failed);
  if (auto st = file->Commit(0600); !st) return core::Fail(st.error());
  return Entry{std::move(final), ContentTypeForExtension(ext)};
}

}  // namespace onyx::cache
