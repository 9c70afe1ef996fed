#include "site.hpp"

#include <utility>  // before Asio: Boost 1.74's coroutine support needs std::exchange

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http_bits.hpp"
#include "net/file_reply.hpp"
#include "media.hpp"

namespace onyx::demo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using namespace std::chrono_literals;

// A keep-alive connection that sends nothing for this long is closed.
constexpr auto kIdleTimeout = 120s;
// A client that takes no bytes for this long is dropped (a paused media element stops
// reading; ten minutes leaves it plenty of room).
constexpr auto kWriteTimeout = 600s;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::int64_t kMaxPage = 1'000'000'000'000;

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)), timer(stream.get_executor()) {}

  // Runs on the connection's strand.
  void Close() {
    closing = true;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    timer.cancel();
  }

  beast::tcp_stream stream;
  asio::steady_timer timer;
  bool closing = false;  // touched on the strand only
};

// What one answer was, for the request log.
struct Sent {
  unsigned status = 0;
  std::uint64_t bytes = 0;
  bool keep_alive = true;
};

std::string JsonError(std::string_view message) {
  return fmt::format("{{\"error\":\"{}\"}}", message);  // fixed ASCII messages only
}

using Headers = std::vector<std::pair<http::field, std::string>>;

Headers OneHeader(http::field f, std::string value) {
  Headers h;
  h.emplace_back(f, std::move(value));
  return h;
}

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

bool SplitID(std::string_view rest, std::string_view& id) {
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  id = rest;
  return true;
}

}  // namespace

struct Site::Impl {
  Impl(Catalogue& c, const SiteOptions& o)
      : catalogue(c), opts(o), acceptor(asio::make_strand(ioc)), signals(ioc) {}

  // --- lifetime -----------------------------------------------------------------------

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(std::shared_ptr<Conn> c);
  asio::awaitable<void> Drain(Conn& c);
  void Register(const std::shared_ptr<Conn>& c);
  void Unregister(Conn* c);
  void StopNow();

  // --- answers ------------------------------------------------------------------------

  asio::awaitable<Sent> Handle(Conn& c, const Request& req);
  asio::awaitable<Sent> SendText(Conn& c, const Request& req, http::status status,
                                 std::string_view type, std::string body, Headers extra = {});
  asio::awaitable<Sent> SendBytes(Conn& c, const Request& req, const ByteSource& src,
                                  std::string_view type);
  asio::awaitable<Sent> Tracks(Conn& c, const Request& req, std::string_view query);
  asio::awaitable<Sent> Play(Conn& c, const Request& req, std::string_view id);
  asio::awaitable<Sent> TrackPage(Conn& c, const Request& req, std::string_view slug);
  void LogLine(std::string line);

  Catalogue& catalogue;
  SiteOptions opts;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> api_requests{0};

  std::mutex mu;  // guards conns and stopping
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  bool stopping = false;

  std::mutex log_mu;
};

// ---------------------------------------------------------------------------------------

asio::awaitable<void> Site::Impl::AcceptLoop() {
  for (;;) {
    tcp::socket sock(asio::make_strand(ioc));
    beast::error_code ec;
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or a connection reset before accept: wait a moment, go on.
      asio::steady_timer pause(acceptor.get_executor(), 50ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(std::move(sock));
    asio::co_spawn(conn->stream.get_executor(), Session(conn), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "onyx-demo-site: connection failed: %s\n", ex.what());
      }
    });
  }
}

void Site::Impl::Register(const std::shared_ptr<Conn>& c) {
  bool late;
  {
    std::lock_guard lock(mu);
    late = stopping;
    conns.emplace(c.get(), c);
  }
  if (late) c->Close();  // accepted while stopping; already on its strand
}

void Site::Impl::Unregister(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
}

void Site::Impl::StopNow() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
    for (auto& [raw, weak] : conns)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  asio::post(acceptor.get_executor(), [this] {
    beast::error_code ec;
    acceptor.close(ec);
  });
  asio::post(ioc, [this] {
    beast::error_code ec;
    signals.cancel(ec);
  });
  for (auto& c : open) asio::post(c->stream.get_executor(), [c] { c->Close(); });
}

asio::awaitable<void> Site::Impl::Session(std::shared_ptr<Conn> c) {
  Register(c);
  struct Unregistration {
    Impl* self;
    Conn* conn;
    ~Unregistration() { self->Unregister(conn); }
  } unregister{this, c.get()};

  beast::flat_buffer buffer;
  while (!c->closing) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);  // no endpoint takes a body; keep hostile ones small
    c->stream.expires_after(kIdleTimeout);
    beast::error_code ec;
    co_await http::async_read(c->stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Broken requests get a status and the connection ends; a client that went away or
      // stayed silent just loses the connection.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message && !c->closing) {
        http::status st = ec == http::error::body_limit ? http::status::payload_too_large
                          : ec == http::error::header_limit
                              ? http::status::request_header_fields_too_large
                              : http::status::bad_request;
        Request bad{http::verb::get, "/", 11};
        bad.keep_alive(false);
        Sent sent = co_await SendText(*c, bad, st, "application/json", JsonError("bad request"));
        if (opts.verbose)
          LogLine(fmt::format("- - {} {}B ({})", sent.status, sent.bytes, ec.message()));
        co_await Drain(*c);
      }
      break;
    }
    const Request& req = parser.get();
    const auto start = std::chrono::steady_clock::now();
    Sent sent = co_await Handle(*c, req);
    if (opts.verbose) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      LogLine(fmt::format("{} {} {} {}B {}ms", SV(req.method_string()), SV(req.target()),
                          sent.status, sent.bytes, ms));
    }
    if (!sent.keep_alive) break;
  }
  if (!c->closing) {
    beast::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

// After an error answer to a request we stopped reading: closing a socket with unread input
// makes the kernel send a reset, which can destroy the answer before the client reads it.
// So stop sending, take in what the client still sends (bounded in bytes and time), then close.
asio::awaitable<void> Site::Impl::Drain(Conn& c) {
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(2s);
  std::vector<char> sink(16 * 1024);
  for (std::size_t taken = 0; !ec && !c.closing && taken < (4u << 20);) {
    taken += co_await c.stream.async_read_some(asio::buffer(sink),
                                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Site::Impl::LogLine(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(log_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---------------------------------------------------------------------------------------

asio::awaitable<Sent> Site::Impl::Handle(Conn& c, const Request& req) {
  std::string_view target = SV(req.target());
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query =
      path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};
  const bool read = req.method() == http::verb::get || req.method() == http::verb::head;
  auto not_allowed = [&](std::string allow) {
    return SendText(c, req, http::status::method_not_allowed, "application/json",
                    JsonError("method not allowed"),
                    OneHeader(http::field::allow, std::move(allow)));
  };

  if (path.starts_with("/api/")) {
    if (opts.latency_ms > 0) {
      c.timer.expires_after(std::chrono::milliseconds(opts.latency_ms));
      beast::error_code ec;
      co_await c.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (c.closing) co_return Sent{0, 0, false};
    }
    if (opts.fail_every > 0 && ++api_requests % static_cast<std::uint64_t>(opts.fail_every) == 0) {
      co_return co_await SendText(c, req, http::status::service_unavailable, "application/json",
                                  JsonError("simulated failure"));
    }
  }

  std::string_view id;
  if (path == "/api/tracks") {
    if (!read) co_return co_await not_allowed("GET, HEAD");
    co_return co_await Tracks(c, req, query);
  }
  if (path.starts_with("/api/tracks/") && path.ends_with("/play")) {
    std::string_view mid = path.substr(12, path.size() - 12 - 5);
    if (SplitID(mid, id)) {
      if (req.method() != http::verb::post) co_return co_await not_allowed("POST");
      co_return co_await Play(c, req, id);
    }
  }
  if (path.starts_with("/api/stream/") && SplitID(path.substr(12), id)) {
    if (!read) co_return co_await not_allowed("GET, HEAD");
    const Track* t = catalogue.Find(id);
    if (t == nullptr) {
      co_return co_await SendText(c, req, http::status::not_found, "application/json",
                                  JsonError("not found"));
    }
    WavTone wav(t->tone_hz, t->audio_samples, kSampleRate);
    co_return co_await SendBytes(c, req, wav, "audio/wav");
  }
  if (path.starts_with("/api/cover/") && SplitID(path.substr(11), id)) {
    if (!read) co_return co_await not_allowed("GET, HEAD");
    const Track* t = catalogue.Find(id);
    if (t == nullptr || !t->has_cover) {
      co_return co_await SendText(c, req, http::status::not_found, "application/json",
                                  JsonError("not found"));
    }
    auto png = CoverPNG(t->id);
    if (!png) {
      co_return co_await SendText(c, req, http::status::internal_server_error, "application/json",
                                  JsonError("cover failed"));
    }
    StringSource src(std::move(*png));
    co_return co_await SendBytes(c, req, src, "image/png");
  }
  if (path == "/demo/stats") {
    if (!read) co_return co_await not_allowed("GET, HEAD");
    // (Headers are built outside co_await: g++ 12 cannot keep a braced list across it.)
    Headers extra = OneHeader(http::field::cache_control, "no-store");
    co_return co_await SendText(c, req, http::status::ok, "application/json", catalogue.StatsJSON(),
                                std::move(extra));
  }
  if (path.starts_with("/track/")) {
    if (!read) co_return co_await not_allowed("GET, HEAD");
    co_return co_await TrackPage(c, req, path.substr(7));
  }
  if (path == "/") {
    if (!read) co_return co_await not_allowed("GET, HEAD");
    co_return co_await SendText(c, req, http::status::ok, "text/plain; charset=utf-8",
                                fmt::format("onyx-demo-site: {} tracks, {} per page.\n"
                                            "GET  /api/tracks?sort=newest&page=N\n"
                                            "GET  /api/stream/ID   (audio/wav, byte ranges)\n"
                                            "GET  /api/cover/ID    (image/png)\n"
                                            "POST /api/tracks/ID/play\n"
                                            "GET  /demo/stats\n",
                                            catalogue.Tracks().size(), catalogue.PageSize()));
  }
  co_return co_await SendText(c, req, http::status::not_found, "application/json",
                              JsonError("not found"));
}

asio::awaitable<Sent> Site::Impl::Tracks(Conn& c, const Request& req, std::string_view query) {
  auto sort = QueryParam(query, "sort");
  if (sort && *sort != "newest") {
    co_return co_await SendText(c, req, http::status::bad_request, "application/json",
                                JsonError("unsupported sort"));
  }
  std::int64_t page = 1;
  if (auto p = QueryParam(query, "page")) {
    auto n = ParsePositive(*p, kMaxPage);
    if (!n) {
      co_return co_await SendText(c, req, http::status::bad_request, "application/json",
                                  JsonError("invalid page"));
    }
    page = *n;
  }
  auto rendered = catalogue.Page(page);
  Headers extra = OneHeader(http::field::vary, "Accept-Encoding");
  const bool gzip = !rendered->gzip.empty() && AcceptsGzip(SV(req[http::field::accept_encoding]));
  if (gzip) extra.emplace_back(http::field::content_encoding, "gzip");
  co_return co_await SendText(c, req, http::status::ok, "application/json",
                              gzip ? rendered->gzip : rendered->json, std::move(extra));
}

asio::awaitable<Sent> Site::Impl::Play(Conn& c, const Request& req, std::string_view id) {
  switch (catalogue.ReportPlay(id)) {
    case PlayResult::kUnknownTrack:
      co_return co_await SendText(c, req, http::status::not_found, "application/json",
                                  JsonError("not found"));
    case PlayResult::kCounted:
      co_return co_await SendText(c, req, http::status::ok, "application/json",
                                  R"({"ok":true,"counted":true})");
    case PlayResult::kNotCounted:
      break;
  }
  co_return co_await SendText(c, req, http::status::ok, "application/json",
                              R"({"ok":true,"counted":false})");
}

asio::awaitable<Sent> Site::Impl::TrackPage(Conn& c, const Request& req, std::string_view raw) {
  // The player opens base URL + "/track/" + slug; slugs hold blanks, slashes and umlauts,
  // so this shows which track an escaped path really names.
  auto slug = PercentDecode(raw);
  const Track* t = slug ? catalogue.FindBySlug(*slug) : nullptr;
  if (t == nullptr) {
    co_return co_await SendText(c, req, http::status::not_found, "text/plain; charset=utf-8",
                                "Kein Song unter dieser Adresse.\n");
  }
  std::string html = fmt::format(
      "<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>{0}</title></head>"
      "<body><h1 id=\"title\">{0}</h1><p id=\"slug\">{1}</p><p id=\"id\">{2}</p>"
      "<pre id=\"lyrics\">{3}</pre></body></html>\n",
      HtmlEscape(t->title), HtmlEscape(t->slug), t->id, HtmlEscape(t->lyrics.value_or("")));
  co_return co_await SendText(c, req, http::status::ok, "text/html; charset=utf-8",
                              std::move(html));
}

// ---------------------------------------------------------------------------------------

asio::awaitable<Sent> Site::Impl::SendText(Conn& c, const Request& req, http::status status,
                                           std::string_view type, std::string body, Headers extra) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::server, "onyx-demo-site");
  res.set(http::field::content_type, std::string(type));
  for (auto& [field, value] : extra) res.set(field, value);
  res.keep_alive(req.keep_alive());
  const std::uint64_t length = body.size();
  res.body() = std::move(body);
  res.prepare_payload();
  Sent sent{static_cast<unsigned>(status), 0, res.keep_alive()};

  beast::error_code ec;
  c.stream.expires_after(kWriteTimeout);
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> head{std::move(res.base())};
    co_await http::async_write(c.stream, head, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(c.stream, res, asio::redirect_error(asio::use_awaitable, ec));
    sent.bytes = length;
  }
  if (ec) sent.keep_alive = false;
  co_return sent;
}

asio::awaitable<Sent> Site::Impl::SendBytes(Conn& c, const Request& req, const ByteSource& src,
                                            std::string_view type) {
  const std::uint64_t size = src.Size();
  net::RangeRequest range;
  if (auto it = req.find(http::field::range); it != req.end()) {
    range = net::ParseRange(SV(it->value()), size);
  }
  if (range.kind == net::RangeRequest::kUnsatisfiable) {
    Headers extra = OneHeader(http::field::content_range, fmt::format("bytes */{}", size));
    extra.emplace_back(http::field::accept_ranges, "bytes");
    co_return co_await SendText(c, req, http::status::range_not_satisfiable, "application/json",
                                JsonError("range not satisfiable"), std::move(extra));
  }
  // Several ranges are not offered: the whole body answers them, as HTTP allows.
  const bool partial = range.kind == net::RangeRequest::kSatisfiable && range.ranges.size() == 1;
  const std::uint64_t first = partial ? range.ranges[0].Start : 0;
  const std::uint64_t last = partial ? first + range.ranges[0].Length - 1 : size - 1;
  const std::uint64_t length = size == 0 ? 0 : last - first + 1;

  http::response<http::empty_body> head{partial ? http::status::partial_content : http::status::ok,
                                        req.version()};
  head.set(http::field::server, "onyx-demo-site");
  head.set(http::field::content_type, std::string(type));
  head.set(http::field::accept_ranges, "bytes");
  head.set(http::field::content_length, std::to_string(length));
  if (partial)
    head.set(http::field::content_range, fmt::format("bytes {}-{}/{}", first, last, size));
  head.keep_alive(req.keep_alive());
  Sent sent{static_cast<unsigned>(head.result_int()), 0, req.keep_alive()};

  beast::error_code ec;
  c.stream.expires_after(kWriteTimeout);
  if (req.method() == http::verb::head || length == 0) {
    co_await http::async_write(c.stream, head, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) sent.keep_alive = false;
    co_return sent;
  }

  // The body is produced chunk by chunk, so any size streams in constant memory.
  http::response<http::buffer_body> res{std::move(head.base())};
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr{res};
  co_await http::async_write_header(c.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
  for (std::uint64_t off = first; !ec && off <= last && !c.closing;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), last + 1 - off));
    src.Read(off, std::span(chunk.data(), n));
    res.body().data = chunk.data();
    res.body().size = n;
    res.body().more = true;
    c.stream.expires_after(kWriteTimeout);
    co_await http::async_write(c.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    off += n;
    sent.bytes += n;
  }
  if (!ec && !c.closing) {
    res.body().data = nullptr;
    res.body().more = false;
    co_await http::async_write(c.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec || c.closing) sent.keep_alive = false;  // the client went away mid-body
  co_return sent;
}

// ---------------------------------------------------------------------------------------

Site::Site(Catalogue& catalogue, const SiteOptions& opts)
    : impl_(std::make_unique<Impl>(catalogue, opts)) {}

Site::~Site() = default;

core::Status Site::Listen() {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), impl_->opts.port);
  auto& a = impl_->acceptor;
  if (!a.open(ep.protocol(), ec) && !a.set_option(tcp::acceptor::reuse_address(true), ec) &&
      !a.bind(ep, ec) && !a.listen(asio::socket_base::max_listen_connections, ec)) {
    impl_->port = a.local_endpoint(ec).port();
  }
  if (ec)
    return core::Fail(core::Errorf("listen on 127.0.0.1:{}: {}", impl_->opts.port, ec.message()));
  return {};
}

std::string Site::BaseURL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void Site::Run() {
  Impl& s = *impl_;
  s.signals.add(SIGINT);
  s.signals.add(SIGTERM);
  s.signals.async_wait([&s](const beast::error_code& ec, int) {
    if (!ec) s.StopNow();
  });
  asio::co_spawn(s.acceptor.get_executor(), s.AcceptLoop(), asio::detached);

  int n = s.opts.threads > 0
              ? s.opts.threads
              : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  std::vector<std::jthread> pool;
  for (int k = 1; k < n; ++k) pool.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
}

void Site::Stop() { impl_->StopNow(); }

}  // namespace onyx::demo
