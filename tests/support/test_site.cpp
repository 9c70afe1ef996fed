// The test site runs on the product's own HTTP server; replies that break HTTP's framing
// on purpose take the connection over and are written byte for byte.
#include "tests/support/test_site.hpp"
#include "tests/support/env.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/text.hpp"
#include "net/response.hpp"
#include "net/server.hpp"
#include "net/socket_io.hpp"

namespace onyx::support {

// Scans the headers in arrival order and returns the first whose name matches ignoring ASCII case,
// so with two "Accept" lines the first value wins; nullopt when none match.
std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

// find gives npos when there is no '?', and substr(0, npos) keeps the whole target: "/a?x=1" gives
// "/a", and "/a" stays "/a".
std::string Request::Path() const { return target.substr(0, target.find('?')); }

// Adds only a Content-Type header; the length is worked out when the reply is sent.
Reply Reply::Text(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

// Takes the body before the status, the reverse of Text, so that status can default to 200.
Reply Reply::JSON(std::string body, int status) {
  return Text(status, std::move(body), "application/json");
}

// Leaves the body empty and sets no Content-Type.
Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The i*7 term alone repeats every 26 bytes. The i/4093 term moves the sequence on by one letter
// every 4093 bytes. For example, i=1 gives 7, so 'h'; i=4093 gives (28651+1)%26 = 0, so 'a'.
char Reply::PatternByte(std::uint64_t i) {
  // Not periodic at any power of two, so a lost or repeated chunk shows.
  return static_cast<char>('a' + (i * 7 + i / 4093) % 26);
}

// The body stays empty and only streamSize and stream are set. The generator captures nothing, so
// copies of the Reply, including the one On stores per route, share no state.
Reply Reply::Pattern(std::uint64_t size, std::string contentType) {
  Reply r;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.streamSize = size;
  r.stream = [](std::uint64_t offset, char* out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = PatternByte(offset + k);
  };
  return r;
}

// windowBits 15+16 makes zlib write a gzip wrapper, and plain 15 makes it write a zlib wrapper.
// The output is sized by deflateBound, so a single deflate(Z_FINISH) can finish, and total_out
// trims the slack. deflateEnd runs before the result check, so a throw leaves no stream allocated.
std::string Compress(std::string_view in, bool gzip) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

namespace {

// The unit of every body write, and the size of each chunk in chunked replies, so 3 MiB + 17 goes
// out as 192 full chunks plus one of 17 bytes.
constexpr size_t kChunk = 16 * 1024;

// Codes that net::StatusText does not know get a generated phrase, e.g. 799 becomes "Status 799".
std::string Reason(int status) {
  std::string_view text = net::StatusText(status);
  return text.empty() ? "Status " + std::to_string(status) : std::string(text);
}

// Looks only at the headers the test scripted, ignoring ASCII case.
bool HasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return core::EqualFoldASCII(kv.first, name); });
}

// Wraps the view in a single iovec; true only when SendAll's result holds a value.
bool WriteAll(int fd, std::string_view data) {
  iovec part{const_cast<char*>(data.data()), data.size()};
  return net::detail::SendAll(fd, std::span(&part, 1)).has_value();
}

}  // namespace

// Shared by the server's connection threads and the test thread. Every field below is read and
// written under mu. cv is notified whenever requests, replied or broken grow, so the Wait* calls
// wake.
struct TestSite::Impl {
  std::unique_ptr<net::Server> srv;
  std::uint16_t port = 0;
  core::Context stopCtx;
  core::CancelFunc cancelStop;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Keyed by (method, target); an empty method means any method.
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler any;
  std::vector<Request> requests;
  std::set<std::uint64_t> conns;  // connections that carried a request
  size_t replied = 0;              // replies with a length handed whole to their sockets
  size_t broken = 0;               // regular replies whose sending failed: the peer went away
  // Snapshot of srv->Accepted() taken by Stop before the server is destroyed, so AcceptedCount
  // still answers afterwards.
  std::uint64_t acceptedAtStop = 0;
  bool stopped = false;

  // Tries four keys in order: (method, full target), (any, full target), (method, path), (any,
  // path). For a GET of "/a?x=2" with routes (GET, "/a?x=1") and ("", "/a"), only the fourth key
  // hits. The handler is returned by copy, so the lock is released before it runs, and a blocking
  // handler never holds mu.
  Handler Route(const Request& r) {
    std::lock_guard lk(mu);
    std::string path = r.Path();
    for (const auto& key : {std::pair{r.method, r.target}, std::pair{std::string(), r.target},
                            std::pair{r.method, path}, std::pair{std::string(), path}}) {
      if (auto it = routes.find(key); it != routes.end()) return it->second;
    }
    if (any) return any;
    return [](const Request&) { return Reply::Text(404, "404 page not found\n"); };
  }

  // Copies the server's request into a support::Request, records it, routes it, then sends.
  void Serve(net::ResponseWriter& w, net::Request& in) {
    Request r;
    r.method = in.Method;
    r.target = in.Target;
    for (const auto& [k, v] : in.Headers.Fields()) r.headers.emplace_back(k, v);
    // The body is capped at 1 GiB (1 << 30). A body that cannot be read gets a 400 and is never
    // recorded.
    auto body = in.ReadBody(std::size_t(1) << 30);
    if (!body) return net::ReplyError(w, 400, body.error().Message());
    r.body = std::move(*body);
    r.stop = stopCtx;
    r.conn = in.Conn;
    {
      // Recorded before the handler runs, so WaitForRequests sees requests whose handlers block or
      // whose replies are delayed. Duplicate connection numbers collapse in the set.
      std::lock_guard lk(mu);
      requests.push_back(r);
      conns.insert(in.Conn);
    }
    cv.notify_all();
    Reply rep;
    try {
      // A handler that throws a std::exception becomes a 500 whose body carries the message.
      rep = Route(r)(r);
    } catch (const std::exception& e) {
      rep = Reply::Text(500, std::string("handler threw: ") + e.what());
    }
    Send(w, r, rep);
  }

  // The body as it goes out: from memory, or generated piece by piece.
  struct Material {
    std::string bytes;
    const Reply* generated = nullptr;
    std::uint64_t size = 0;
    // A generated piece is written into scratch, and the view points into it, so the view is only
    // valid until the next Piece call with the same scratch.
    std::string_view Piece(std::uint64_t off, std::uint64_t n, std::string& scratch) const {
      if (!generated) return std::string_view(bytes).substr(off, n);
      scratch.resize(n);
      generated->stream(off, scratch.data(), n);
      return scratch;
    }
  };

  // Works out the exact bytes of the body first, then either hands the reply to the server's
  // writer or, for framing the writer cannot express, takes over the socket.
  void Send(net::ResponseWriter& w, const Request& req, const Reply& rep) {
    Material m;
    // A plain substring test, so any Accept-Encoding value containing "gzip" turns compression on.
    const bool gz =
        rep.gzip && req.Header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;
    if (gz) {
      std::string plain = rep.body;
      // A generated body is built in full in memory before it is compressed, so gzip on a large
      // Pattern costs its whole size.
      if (rep.stream) {
        plain.resize(rep.streamSize);
        rep.stream(0, plain.data(), plain.size());
      }
      m.bytes = Compress(plain);
    } else if (rep.stream) {
      m.generated = &rep;
    } else {
      m.bytes = rep.body;
    }
    m.size = m.generated ? rep.streamSize : m.bytes.size();
    // HEAD, 1xx, 204 and 304 replies send no body bytes, though the length header is still derived
    // from m.size.
    const bool noBody =
        req.method == "HEAD" || rep.status == 204 || rep.status == 304 || rep.status < 200;
    // What the server's framing cannot say: a phrase of our own, a length that lies, a
    // body ended by closing, a drop, a forced close, or framing fields the test gives.
    const bool irregular = !rep.reason.empty() ||
                           (rep.contentLength && *rep.contentLength != m.size) ||
                           rep.noContentLength || rep.dropAfter || rep.close ||
                           HasHeader(rep.headers, "Content-Length") ||
                           HasHeader(rep.headers, "Transfer-Encoding");
    // WaitFor returns true when the stop context ends before the delay passes.
    if (rep.headerDelay.count() > 0 && stopCtx.WaitFor(rep.headerDelay)) {
      w.Hijack();  // stopped: the connection closes without a reply
      return;
    }
    if (irregular) return SendRaw(w.Hijack(), rep, m, gz, noBody);

    // Test headers are added as given; scripted Content-Length or Transfer-Encoding never reach
    // this point because they make the reply irregular. Chunked replies get no Content-Length
    // here.
    for (const auto& [k, v] : rep.headers) w.Headers().Add(k, v);
    if (gz) w.Headers().Set("Content-Encoding", "gzip");
    if (!rep.chunked) w.Headers().Set("Content-Length", std::to_string(m.size));
    w.WriteHeader(rep.status);
    if (noBody) return;
    // Counts a failed regular send and wakes waiters. Each early return below uses it.
    auto broke = [&] {
      {
        std::lock_guard lk(mu);
        ++broken;
      }
      cv.notify_all();
    };
    // A generated body may take its time (its generator can block): the head goes out
    // first, so the client has it meanwhile.
    if (m.generated && !w.Flush()) return broke();
    const std::uint64_t half = m.size / 2;
    // delayed means no pause is pending. It starts true when there is no mid-body delay or no body
    // to split.
    bool delayed = rep.midBodyDelay.count() == 0 || m.size == 0;
    std::string scratch;
    // While a pause is pending, writes are capped so that one ends exactly at half. At off >= half
    // the data is flushed, then the site waits once. For 100000 bytes, half is 50000: the writes
    // are 16384, 16384, 16384 and 848, then the pause, then the rest.
    for (std::uint64_t off = 0; off < m.size;) {
      if (!delayed && off >= half) {
        delayed = true;
        if (!w.Flush()) return broke();
        if (stopCtx.WaitFor(rep.midBodyDelay)) {
          w.Hijack();  // stopped mid-body: cut off
          return;
        }
      }
      std::uint64_t n = std::min<std::uint64_t>(kChunk, m.size - off);
      if (!delayed) n = std::min(n, half - off);
      if (n == 0) continue;
      if (!w.Write(m.Piece(off, n, scratch))) return broke();
      off += n;
    }
    // Chunked replies end here: they are not flushed here and not counted in replied, so
    // WaitForReplies never counts them.
    if (rep.chunked) return;
    if (!w.Flush()) return broke();
    {
      std::lock_guard lk(mu);
      // Counted only after the final flush succeeded, i.e. the whole body was handed to the
      // socket.
      ++replied;
    }
    cv.notify_all();
  }

  // The reply written byte for byte on the hijacked socket; the server closes it after.
  void SendRaw(int fd, const Reply& rep, const Material& m, bool gz, bool noBody) {
    // The length to declare: the lie if one is set, else the true size. For body "12345" with
    // contentLength 10, the head says 10, five bytes follow, and the socket closes.
    const std::uint64_t declared = rep.contentLength.value_or(m.size);
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " +
                      (rep.reason.empty() ? Reason(rep.status) : rep.reason) + "\r\n";
    // Scripted headers go out verbatim and first, then Content-Encoding. Then either chunked
    // framing or a Content-Length, unless noContentLength is set or the test supplied its own.
    for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
    if (gz) out += "Content-Encoding: gzip\r\n";
    if (rep.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!rep.noContentLength && !HasHeader(rep.headers, "Content-Length")) {
      out += "Content-Length: " + std::to_string(declared) + "\r\n";
    }
    // Always present, because the socket is closed after every raw reply.
    out += "Connection: close\r\n\r\n";
    // The head goes out with the first piece of the body, in one write, as most servers
    // send a small reply; a client then sees extra bytes together with the declared ones.
    if (noBody) {
      WriteAll(fd, out);
      return;
    }
    // dropAfter caps the bytes sent. For Pattern(100000) with dropAfter 1000, the limit is 1000
    // and half stays 50000, so the head and 1000 bytes go out in one write before the early
    // return.
    const std::uint64_t limit = rep.dropAfter ? std::min(m.size, *rep.dropAfter) : m.size;
    const std::uint64_t half = m.size / 2;
    bool delayed = rep.midBodyDelay.count() == 0 || m.size == 0;
    std::string scratch;
    for (std::uint64_t off = 0; off < limit;) {
      if (!delayed && off >= half) {
        delayed = true;
        // out is non-empty here only when the pause comes before any piece (a one-byte body, half
        // 0). The head then still goes out before the wait.
        if (!out.empty() && !WriteAll(fd, std::exchange(out, {}))) return;
        if (stopCtx.WaitFor(rep.midBodyDelay)) return;
      }
      std::uint64_t n = std::min<std::uint64_t>(kChunk, limit - off);
      if (!delayed) n = std::min(n, half - off);
      if (n == 0) continue;
      auto data = m.Piece(off, n, scratch);
      if (rep.chunked) {
        char sizeLine[32];
        // The chunk size is written in hex: a full 16384-byte chunk is announced as "4000".
        int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", data.size());
        out.append(sizeLine, static_cast<size_t>(len));
        out.append(data);
        out.append("\r\n");
      } else {
        out.append(data);
      }
      // On the first pass out still holds the head, so the head and the first piece leave in one
      // write. Later passes send each piece alone.
      if (!WriteAll(fd, std::exchange(out, {}))) return;
      off += n;
    }
    // With dropAfter 0 the loop never ran, so out still holds the head, which is all that goes
    // out.
    if (limit < m.size) {  // dropped mid-body; the head still goes out when no byte did
      if (!out.empty()) WriteAll(fd, out);
      return;
    }
    // The zero-size last chunk ends a chunked body. For an empty body it goes out in the same
    // write as the head.
    if (rep.chunked) out.append("0\r\n\r\n");
    if (!out.empty()) WriteAll(fd, out);
  }
};

TestSite::TestSite() : impl_(std::make_unique<Impl>()) {
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    if (std::getenv(name) != nullptr) UnsetEnv(name);
  }
  // The stop context exists before the server starts, so no request can see an empty one.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  impl_->stopCtx = ctx;
  impl_->cancelStop = cancel;
  net::Options o;
  // Captures the raw Impl pointer. Stop destroys the server, joining its threads, before impl_
  // itself can go away.
  o.Handler = [impl = impl_.get()](net::ResponseWriter& w, net::Request& r) { impl->Serve(w, r); };
  auto srv = net::Server::Start("127.0.0.1", std::move(o));
  if (!srv) throw std::runtime_error("test site: " + srv.error().Message());
  impl_->srv = std::move(*srv);
  impl_->port = impl_->srv->Port();
}

TestSite::~TestSite() { Stop(); }

// The flag is set under mu, so later calls return at once. mu is released before the server is
// reset, because reset joins connection threads whose Serve and Send lock mu. Cancelling first
// lets delays and handlers blocked on Request::stop return so those joins finish.
void TestSite::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->cancelStop();  // ends every delay and tells blocking handlers
  // Closes the listener and every connection, even ones in the middle of a delay, and
  // joins every thread.
  impl_->acceptedAtStop = impl_->srv->Accepted();
  impl_->srv.reset();
}

std::string TestSite::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::uint16_t TestSite::Port() const { return impl_->port; }

// Map assignment, so the same method and target again replaces the earlier handler.
void TestSite::On(std::string method, std::string target, Handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[{std::move(method), std::move(target)}] = std::move(h);
}

// Each request gets its own copy of r, generator included.
void TestSite::On(std::string method, std::string target, Reply r) {
  On(std::move(method), std::move(target), [r = std::move(r)](const Request&) { return r; });
}

// A second OnAny replaces the first.
void TestSite::OnAny(Handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->any = std::move(h);
}

// Returns a copy taken under the lock, so later arrivals do not change it.
std::vector<Request> TestSite::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

size_t TestSite::RequestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

// wait_for with a predicate returns the predicate's value, so reaching n exactly at the timeout
// still gives true.
bool TestSite::WaitForReplies(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->replied >= n; });
}

bool TestSite::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

size_t TestSite::BrokenCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->broken;
}

// After Stop, srv is null and the snapshot taken just before the reset is returned.
size_t TestSite::AcceptedCount() const {
  return static_cast<size_t>(impl_->srv ? impl_->srv->Accepted() : impl_->acceptedAtStop);
}

// Counts distinct connection numbers: three requests over one kept-alive connection count as 1.
size_t TestSite::ConnectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace onyx::support
