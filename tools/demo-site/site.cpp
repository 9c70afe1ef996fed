/*
 * Serves the demo site over HTTP. Run hands Serve to net::Server, Serve times each request around
 * Handle, and Handle routes on the decoded path to the catalogue API, the streams, the test
 * helpers or the track page. In-memory bodies go out through SendText, while SendBytes feeds
 * ServeContent from a ByteSource in chunks. Listen must bind before Run. Run blocks until Stop or
 * a serve error sets Stopping under Mu, then closes the server. Handlers on many connections share
 * ApiRequests, the Server pointer and the log lock.
 */
#include "site.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "http_bits.hpp"
#include "media.hpp"
#include "net/file_reply.hpp"
#include "net/server.hpp"

namespace onyx::demo {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The upper bound on one Read and Write in SendBytes: a 10 MiB stream goes out as 160 writes of 64
// KiB.
constexpr std::size_t kChunk = 64 * 1024;
// The cap given to ParsePositive for the page query parameter.
constexpr std::int64_t kMaxPage = 1'000'000'000'000;
// No endpoint takes a body; hostile ones stay small.
constexpr std::size_t kMaxBody = 64 * 1024;

std::string JsonError(std::string_view message) {
  // Braces are doubled for fmt: JsonError("not found") yields {"error":"not found"}.
  return fmt::format("{{\"error\":\"{}\"}}", message);  // fixed ASCII messages only
}

// Accepts a single non-empty path segment: "abc" passes, while "" and "a/b" fail, so
// "/api/stream/a/b" falls through to 404.
bool SplitID(std::string_view rest, std::string_view& id) {
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  id = rest;
  return true;
}

}  // namespace

struct Site::Impl {
  Impl(Catalogue& c, const SiteOptions& o) : Songs(c), Opts(o) {}

  void Serve(net::ResponseWriter& w, net::Request& r);
  void Handle(net::ResponseWriter& w, net::Request& r);
  void SendText(net::ResponseWriter& w, int status, std::string_view type, std::string_view body,
                const Headers& extra = {});
  void SendBytes(net::ResponseWriter& w, const net::Request& r, const ByteSource& src,
                 std::string_view type);
  void Tracks(net::ResponseWriter& w, const net::Request& r);
  void Play(net::ResponseWriter& w, std::string_view id);
  void TrackPage(net::ResponseWriter& w, std::string_view slug);
  void LogLine(std::string line);

  Catalogue& Songs;
  SiteOptions Opts;
  std::optional<net::Listener> Listener;
  std::uint16_t Port = 0;
  // Only incremented when FailEvery is positive, because of the short-circuit in Handle.
  std::atomic<std::uint64_t> ApiRequests{0};
  // Every representation's modification time: the catalogue is made anew at each start.
  const std::int64_t Started = std::time(nullptr);
  std::atomic<net::Server*> Server{nullptr};  // set once serving has begun

  std::mutex Mu;  // guards stopping
  std::condition_variable Cv;
  bool Stopping = false;

  std::mutex LogMu;
};

// The newline is added before locking, so each line is one fwrite and lines from concurrent
// requests do not interleave.
void Site::Impl::LogLine(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(LogMu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Site::Impl::Serve(net::ResponseWriter& w, net::Request& r) {
  // The measured time covers Handle in full, including any latency wait and the whole streamed
  // body. The logged status and byte count are read from the writer afterwards.
  const auto start = std::chrono::steady_clock::now();
  Handle(w, r);
  if (Opts.Verbose) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    LogLine(
        fmt::format("{} {} {} {}B {}ms", r.Method, r.Target, w.StatusCode(), w.BodyBytes(), ms));
  }
}

void Site::Impl::Handle(net::ResponseWriter& w, net::Request& r) {
  // An oversized declared body is refused before any of it is read. A smaller one is read and
  // dropped, since no endpoint uses it, and a failed read answers 400.
  if (r.ContentLength > static_cast<std::int64_t>(kMaxBody)) {
    return SendText(w, 413, "application/json", JsonError("request body too large"));
  }
  if (r.ContentLength != 0) {
    if (auto body = r.ReadBody(kMaxBody); !body) {
      return SendText(w, 400, "application/json", JsonError("bad request"));
    }
  }
  std::string_view path = r.Path;
  const bool read = r.Method == "GET" || r.Method == "HEAD";
  auto notAllowed = [&](std::string_view allow) {
    return SendText(w, 405, "application/json", JsonError("method not allowed"),
                    {{"Allow", std::string(allow)}});
  };

  // Latency and simulated failure apply to every /api/ path, even unknown ones, and come before
  // the method check.
  if (path.starts_with("/api/")) {
    if (Opts.LatencyMs > 0 && r.Ctx.WaitFor(std::chrono::milliseconds(Opts.LatencyMs))) {
      w.Hijack();  // the client left, or the site stops: no answer
      return;
    }
    // With FailEvery 3, the 3rd, 6th and 9th /api/ requests answer 503.
    if (Opts.FailEvery > 0 && ++ApiRequests % static_cast<std::uint64_t>(Opts.FailEvery) == 0) {
      return SendText(w, 503, "application/json", JsonError("simulated failure"));
    }
  }

  std::string_view id;
  if (path == "/api/tracks") {
    if (!read) return notAllowed("GET, HEAD");
    return Tracks(w, r);
  }
  if (path.starts_with("/api/tracks/") && path.ends_with("/play")) {
    // 12 is the length of "/api/tracks/" and 5 of "/play": "/api/tracks/abc/play" gives "abc".
    std::string_view mid = path.substr(12, path.size() - 12 - 5);
    if (SplitID(mid, id)) {
      if (r.Method != "POST") return notAllowed("POST");
      return Play(w, id);
    }
  }
  // 12 is the length of "/api/stream/". A WavTone is built for each request from the track's tone
  // and sample count.
  if (path.starts_with("/api/stream/") && SplitID(path.substr(12), id)) {
    if (!read) return notAllowed("GET, HEAD");
    const Track* t = Songs.Find(id);
    if (t == nullptr) return SendText(w, 404, "application/json", JsonError("not found"));
    WavTone wav(t->ToneHz, t->AudioSamples, kSampleRate);
    return SendBytes(w, r, wav, "audio/wav");
  }
  // 11 is the length of "/api/cover/". The PNG is encoded anew on every request, and a track
  // without a cover answers the same 404 as an unknown id.
  if (path.starts_with("/api/cover/") && SplitID(path.substr(11), id)) {
    if (!read) return notAllowed("GET, HEAD");
    const Track* t = Songs.Find(id);
    if (t == nullptr || !t->HasCover) {
      return SendText(w, 404, "application/json", JsonError("not found"));
    }
    auto png = CoverPNG(t->Id);
    if (!png) return SendText(w, 500, "application/json", JsonError("cover failed"));
    return SendBytes(w, r, StringSource(std::move(*png)), "image/png");
  }
  if (path == "/demo/connections") {
    if (!read) return notAllowed("GET, HEAD");
    // Null before Run publishes the server or after it stops, which reports 0 accepted.
    net::Server* srv = Server.load();
    return SendText(w, 200, "application/json",
                    fmt::format("{{\"accepted\":{}}}", srv ? srv->Accepted() : 0),
                    {{"Cache-Control", "no-store"}});
  }
  if (path == "/demo/stats") {
    if (!read) return notAllowed("GET, HEAD");
    return SendText(w, 200, "application/json", Songs.StatsJSON(), {{"Cache-Control", "no-store"}});
  }
  if (path.starts_with("/track/")) {
    if (!read) return notAllowed("GET, HEAD");
    // The raw target, not the decoded path: the slug is decoded once, here.
    std::string_view target = r.Target;
    // If there is no '?', find returns npos and the length wraps to "to the end".
    // "/track/a%2Fb?x=1" gives "a%2Fb".
    return TrackPage(w, target.substr(7, target.find('?') - 7));
  }
  if (path == "/") {
    if (!read) return notAllowed("GET, HEAD");
    return SendText(w, 200, "text/plain; charset=utf-8",
                    fmt::format("onyx-demo-site: {} tracks, {} per page.\n"
                                "GET  /api/tracks?sort=newest&page=N\n"
                                "GET  /api/stream/ID   (audio/wav, byte ranges)\n"
                                "GET  /api/cover/ID    (image/png)\n"
                                "POST /api/tracks/ID/play\n"
                                "GET  /demo/stats\n"
                                "GET  /demo/connections\n",
                                Songs.Tracks().size(), Songs.PageSize()));
  }
  SendText(w, 404, "application/json", JsonError("not found"));
}

void Site::Impl::Tracks(net::ResponseWriter& w, const net::Request& r) {
  // Only a missing sort or "newest" is accepted, and page defaults to 1. The page comes
  // pre-rendered, and gzip is chosen only when a compressed form exists and the client accepts it.
  auto sort = QueryParam(r.RawQuery, "sort");
  if (sort && *sort != "newest") {
    return SendText(w, 400, "application/json", JsonError("unsupported sort"));
  }
  std::int64_t page = 1;
  if (auto p = QueryParam(r.RawQuery, "page")) {
    auto n = ParsePositive(*p, kMaxPage);
    if (!n) return SendText(w, 400, "application/json", JsonError("invalid page"));
    page = *n;
  }
  auto rendered = Songs.Page(page);
  // Vary is sent on both variants so caches key the reply by Accept-Encoding.
  Headers extra = {{"Vary", "Accept-Encoding"}};
  const bool gzip = !rendered->Gzip.empty() && AcceptsGzip(r.Headers.Value("Accept-Encoding"));
  if (gzip) extra.emplace_back("Content-Encoding", "gzip");
  SendText(w, 200, "application/json", gzip ? rendered->Gzip : rendered->Json, extra);
}

void Site::Impl::Play(net::ResponseWriter& w, std::string_view id) {
  // kNotCounted leaves the switch and shares the final reply.
  switch (Songs.ReportPlay(id)) {
    case PlayResult::kUnknownTrack:
      return SendText(w, 404, "application/json", JsonError("not found"));
    case PlayResult::kCounted:
      return SendText(w, 200, "application/json", R"({"ok":true,"counted":true})");
    case PlayResult::kNotCounted:
      break;
  }
  SendText(w, 200, "application/json", R"({"ok":true,"counted":false})");
}

void Site::Impl::TrackPage(net::ResponseWriter& w, std::string_view raw) {
  // The player opens base URL + "/track/" + slug; slugs hold blanks, slashes and umlauts,
  // so this shows which track an escaped path really names.
  auto slug = core::PercentDecode(raw);
  // A slug that fails to decode is treated like an unknown one and answers 404.
  const Track* t = slug ? Songs.FindBySlug(*slug) : nullptr;
  if (t == nullptr) {
    return SendText(w, 404, "text/plain; charset=utf-8", "Kein Song unter dieser Adresse.\n");
  }
  // Title, slug and lyrics are HTML-escaped; a track without lyrics gets an empty pre element.
  std::string html = fmt::format(
      "<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>{0}</title></head>"
      "<body><h1 id=\"title\">{0}</h1><p id=\"slug\">{1}</p><p id=\"id\">{2}</p>"
      "<pre id=\"lyrics\">{3}</pre></body></html>\n",
      HtmlEscape(t->Title), HtmlEscape(t->Slug), t->Id, HtmlEscape(t->Lyrics.value_or("")));
  SendText(w, 200, "text/html; charset=utf-8", html);
}

// Extra headers are set after the defaults, so they can replace Server or Content-Type.
// Content-Length always follows the body's size. The write result is ignored because nothing is
// left to do if the client has gone.
void Site::Impl::SendText(net::ResponseWriter& w, int status, std::string_view type,
                          std::string_view body, const Headers& extra) {
  auto& h = w.Headers();
  h.Set("Server", "onyx-demo-site");
  h.Set("Content-Type", type);
  for (const auto& [k, v] : extra) h.Set(k, v);
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// ServeContent decides on ranges and conditionals from the size and Started, then calls body with
// the first byte and the length to send. body returns false to stop when a write fails, and HEAD
// returns true without reading the source.
void Site::Impl::SendBytes(net::ResponseWriter& w, const net::Request& r, const ByteSource& src,
                           std::string_view type) {
  auto& h = w.Headers();
  h.Set("Server", "onyx-demo-site");
  h.Set("Content-Type", type);
  // The body is produced chunk by chunk, so any size streams in constant memory.
  auto body = [&src, head = r.Method == "HEAD"](net::ResponseWriter& out, std::uint64_t first,
                                                std::uint64_t length) {
    if (head) return true;
    // The buffer is min(length, 64 KiB): a 100-byte range allocates 100 bytes.
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
    // With first 0 and length 150000, the chunks are 65536, 65536 and 18928 bytes.
    for (std::uint64_t off = first; off < first + length;) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), first + length - off));
      src.Read(off, std::span(chunk.data(), n));
      if (!out.Write(std::string_view(chunk.data(), n))) return false;  // the client went away
      off += n;
    }
    return true;
  };
  net::ServeContent(w, r, src.Size(), Started, body);
}

// ---------------------------------------------------------------------------------------

Site::Site(Catalogue& catalogue, const SiteOptions& opts)
    : impl_(std::make_unique<Impl>(catalogue, opts)) {}

Site::~Site() = default;

// With Port 0 the system picks a free port; Port records the bound one, so BaseURL shows the real
// port.
core::Status Site::Listen() {
  auto l = net::Listener::Listen("127.0.0.1", impl_->Opts.Port);
  if (!l) {
    return core::Fail(
        core::Errorf("listen on 127.0.0.1:{}: {}", impl_->Opts.Port, l.error().Message()));
  }
  impl_->Port = l->Port();
  impl_->Listener.emplace(std::move(*l));
  return {};
}

std::string Site::BaseURL() const { return fmt::format("http://127.0.0.1:{}", impl_->Port); }

// The listener is moved into the server, and a failed start returns at once. If Stop ran earlier,
// Stopping is already true and the wait ends immediately. A serve error also sets Stopping, so it
// ends Run too.
void Site::Run() {
  Impl& s = *impl_;
  net::Options o;
  o.Handler = [&s](net::ResponseWriter& w, net::Request& r) { s.Serve(w, r); };
  o.MaxHeaderBytes = 16 * 1024;
  o.OnServeError = [&s](const core::Error& e) {
    std::fprintf(stderr, "onyx-demo-site: %s\n", e.Message().c_str());
    std::lock_guard lk(s.Mu);
    s.Stopping = true;
    s.Cv.notify_all();
  };
  auto srv = net::Server::Serve(std::move(*s.Listener), std::move(o));
  s.Listener.reset();
  if (!srv) {
    std::fprintf(stderr, "onyx-demo-site: %s\n", srv.error().Message().c_str());
    return;
  }
  // Published for /demo/connections and cleared before the server is destroyed.
  s.Server = srv->get();
  {
    std::unique_lock lk(s.Mu);
    s.Cv.wait(lk, [&] { return s.Stopping; });
  }
  // Every connection closes at once, streams and idle ones alike; the destructor joins.
  (*srv)->Close();
  s.Server = nullptr;
  srv->reset();
}

void Site::Stop() {
  // The flag is set under Mu, so a waiter in Run cannot miss the notify; further calls change
  // nothing.
  std::lock_guard lk(impl_->Mu);
  impl_->Stopping = true;
  impl_->Cv.notify_all();
}

}  // namespace onyx::demo
