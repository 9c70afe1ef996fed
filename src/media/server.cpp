#include "media/server.hpp"

#include <vector>

#include "api/track.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace onyx::media {

namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (;;) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

void NotFound(net::ResponseWriter& w) { net::ReplyError(w, 404, "404 page not found"); }

}  // namespace

std::string ReplyType(std::string_view kind, std::optional<std::string_view> given) {
  const std::string type = cache::MediaTypeOf(given);
  const bool fits = kind == api::kAudio ? type.starts_with("audio/") || type == kOctetStream
                                        : type.starts_with("image/") && type != "image/svg+xml";
  return fits ? std::string(*given) : std::string(kOctetStream);
}

namespace {

}  // namespace

Server::Server(const core::Context& ctx, Options opts) : opts_(std::move(opts)) {
  auto [c, cancel] = core::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

core::Result<std::unique_ptr<Server>> Server::Start(const core::Context& ctx, Options opts) {
  std::unique_ptr<Server> s(new Server(ctx, std::move(opts)));
  // 16 bytes from the kernel's random source, as 32 lower-case hex digits.
  s->token_ = core::RandomHex(16);
  auto listener = net::Listener::Listen("127.0.0.1");
  if (!listener) return core::Fail(core::Wrapf(listener.error(), "media"));
  s->host_ = listener->Addr();

  net::Options no;
  no.Handler = [srv = s.get()](net::ResponseWriter& w, net::Request& r) { srv->ServeHTTP(w, r); };
  no.ReadHeaderTimeout = std::chrono::seconds(10);
  no.OnServeError = [](const core::Error& e) {
    log::Printf("media: server stopped: {}", e.Message());
  };
  auto srv = net::Server::Serve(std::move(*listener), std::move(no));
  if (!srv) return core::Fail(core::Wrapf(srv.error(), "media"));
  s->srv_ = std::move(*srv);
  return s;
}

Server::~Server() {
  // No request runs after this, so no further save can start.
  srv_.reset();
  cancel_();
  saves_.JoinAll();
}

std::string Server::BaseURL() const { return "http://" + host_ + "/" + token_; }

core::Status Server::Shutdown(const core::Context& ctx) { return srv_->Shutdown(ctx); }

void Server::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") return net::ReplyError(w, 405, "method not allowed");
  if (r.Host != host_) return net::ReplyError(w, 403, "forbidden");
  auto parts = SplitPath(r.Path);
  if (parts.size() != 3) return NotFound(w);
  if (!core::ConstantTimeEqual(parts[0], token_)) return NotFound(w);
  if (!api::ValidID(parts[2])) return NotFound(w);
  const std::string id(parts[2]);
  if (parts[1] == api::kAudio) return serveAudio(w, r, id);
  if (parts[1] == api::kCover) return serveCover(w, r, id);
  NotFound(w);
}

void Server::serveAudio(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  if (auto entry = opts_.Cache->Lookup(api::kAudio, id)) {
    auto st = ServeFile(w, r, entry->Path, ReplyType(api::kAudio, entry->ContentType));
    if (st) return;
    log::Printf("media: serve cached audio {}: {} (falling back to stream)", id,
                st.error().Message());
  }

  auto resp = opts_.Client->OpenMedia(r.Ctx, api::kAudio, id, r.Headers.Value("Range"));
  if (!resp) {
    // A page that gave up on the request caused the failure itself: nothing to report.
    if (!r.Ctx.Done()) log::Printf("media: stream {}: {}", id, resp.error().Message());
    return net::ReplyError(w, resp.error().Is(api::ErrNotFound()) ? 404 : 502, "audio unavailable");
  }
  // *resp owns the site's body; it is closed on every way out.
  api::Response& site = **resp;

  if (site.StatusCode() == 416) {
    // A range past the end: the page learns the length from the site's Content-Range,
    // as it would from a cached file. Nothing was granted, so nothing is saved.
    if (auto v = site.Header("Content-Range"); v && !v->empty())
      w.Headers().Set("Content-Range", *v);
    w.Headers().Set("Cache-Control", "no-store");
    return net::ReplyError(w, 416, "invalid range: failed to overlap");
  }

  if (opts_.AutoCache && opts_.AutoCache()) startBackgroundSave(id);

  auto& h = w.Headers();
  h.Set("Content-Type", ReplyType(api::kAudio, site.Header("Content-Type")));
  // The length the client declared for the body as we will read it (none after the
  // transport undid a compression), rather than the raw field.
  if (site.ContentLength() >= 0) h.Set("Content-Length", std::to_string(site.ContentLength()));
  if (auto v = site.Header("Content-Range"); v && !v->empty()) h.Set("Content-Range", *v);
  if (auto v = site.Header("Accept-Ranges"); v && !v->empty()) h.Set("Accept-Ranges", *v);
  h.Set("Cache-Control", "no-store");
  // A site that labels audio as a document must not make the page treat it as one.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(site.StatusCode());
  if (r.Method == "HEAD") return;

  // The reply is under way: a failure on either side just ends it. Each run of bytes
  // that has arrived goes out in one write, straight from the response's buffer.
  for (;;) {
    auto run = site.Next();
    if (!run) {
      // The site broke off: the page must see a cut-off body, not a complete short one
      // (a chunked reply would otherwise end with its closing chunk).
      w.Abort();
      return;
    }
    if (run->empty()) return;
    if (!w.Write(*run)) return;
  }
}

void Server::serveCover(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  auto entry = opts_.Cache->Fetch(r.Ctx, api::kCover, id);
  if (!entry)
    return net::ReplyError(w, entry.error().Is(api::ErrNotFound()) ? 404 : 502,
                           "cover unavailable");
  if (!ServeFile(w, r, entry->Path, ReplyType(api::kCover, entry->ContentType)))
    net::ReplyError(w, 500, "cover unavailable");
}

void Server::startBackgroundSave(const std::string& id) {
  if (auto st = saves_.Start([this, id] { cacheInBackground(id); }); !st)
    log::Printf("media: background cache {}: {}", id, st.error().Message());
}

void Server::cacheInBackground(const std::string& id) {
  // Under the server's context, not the request's: the save goes on after the page has
  // stopped listening, and ends only at shut-down.
  auto entry = opts_.Cache->Fetch(ctx_, api::kAudio, id);
  if (!entry) {
    if (ctx_.Done()) return;
    log::Printf("media: background cache {}: {}", id, entry.error().Message());
    return;
  }
  if (opts_.OnCached) opts_.OnCached(id);
}

}  // namespace onyx::media
