// Beast is heavy to compile; this file is the only one of the test support that includes it.
#include <utility>  // before Asio: Boost 1.74 with g++ 12 misses std::exchange otherwise

#include "tests/support/test_site.hpp"

#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/text.hpp"

namespace onyx::support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

std::string Request::Path() const { return target.substr(0, target.find('?')); }

Reply Reply::Text(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

Reply Reply::JSON(std::string body, int status) {
  return Text(status, std::move(body), "application/json");
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

char Reply::PatternByte(std::uint64_t i) {
  // Not periodic at any power of two, so a lost or repeated chunk shows.
  return static_cast<char>('a' + (i * 7 + i / 4093) % 26);
}

Reply Reply::Pattern(std::uint64_t size, std::string contentType) {
  Reply r;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.streamSize = size;
  r.stream = [](std::uint64_t offset, char* out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = PatternByte(offset + k);
  };
  return r;
}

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

constexpr size_t kChunk = 16 * 1024;

std::string Reason(int status) {
  auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (r.empty() || r.front() == '<') return "Status " + std::to_string(status);
  return std::string(r);
}

bool HasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return core::EqualFoldASCII(kv.first, name); });
}

}  // namespace

struct TestSite::Impl {
  struct Conn {
    std::shared_ptr<tcp::socket> sock;
    std::thread thread;
    bool done = false;  // guarded by mu
  };

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread acceptThread;
  std::uint16_t port = 0;
  core::Context stopCtx;
  core::CancelFunc cancelStop;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler any;
  std::vector<Request> requests;
  size_t connections = 0;
  std::list<Conn> conns;
  bool stopped = false;

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;  // closed by Stop
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      // Head and body go out in separate writes; without this, Nagle's algorithm and the
      // peer's delayed ACK add 40 ms to every reply.
      boost::system::error_code ignored;
      sock->set_option(tcp::no_delay(true), ignored);
      std::list<Conn> finished;
      {
        std::lock_guard lk(mu);
        if (stopped) return;
        ++connections;
        // Join threads of finished connections as we go, so a long run keeps few.
        for (auto it = conns.begin(); it != conns.end();) {
          auto next = std::next(it);
          if (it->done) finished.splice(finished.end(), conns, it);
          it = next;
        }
        auto& c = conns.emplace_back();
        c.sock = sock;
        c.thread = std::thread([this, sock, conn = &c] { Serve(sock, conn); });
      }
      for (auto& c : finished) c.thread.join();
      Accept();
    });
  }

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

  void Serve(const std::shared_ptr<tcp::socket>& sock, Conn* self) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t(1) << 30);
      boost::beast::error_code ec;
      http::read(*sock, buf, parser, ec);
      if (ec) break;
      const auto& msg = parser.get();
      Request r;
      r.method = std::string(msg.method_string());
      r.target = std::string(msg.target());
      for (const auto& f : msg)
        r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = msg.body();
      r.stop = stopCtx;
      {
        std::lock_guard lk(mu);
        requests.push_back(r);
      }
      cv.notify_all();
      Reply rep;
      try {
        rep = Route(r)(r);
      } catch (const std::exception& e) {
        rep = Reply::Text(500, std::string("handler threw: ") + e.what());
      }
      bool keep = false;
      try {
        keep = Send(*sock, r, rep, msg.keep_alive());
      } catch (const std::exception&) {
        keep = false;
      }
      if (!keep) break;
    }
    std::lock_guard lk(mu);
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
    self->done = true;
  }

  // Writes the reply; true when the connection may carry another request.
  bool Send(tcp::socket& s, const Request& req, const Reply& rep, bool keepAlive) {
    bool gz =
        rep.gzip && req.Header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;
    std::string material;  // the body when it is sent from memory
    const bool generated = rep.stream && !gz;
    if (gz) {
      std::string plain = rep.body;
      if (rep.stream) {
        plain.resize(rep.streamSize);
        rep.stream(0, plain.data(), plain.size());
      }
      material = Compress(plain);
    } else if (!generated) {
      material = rep.body;
    }
    const std::uint64_t size = generated ? rep.streamSize : material.size();
    const std::uint64_t declared = rep.contentLength.value_or(size);
    bool keep = keepAlive && !rep.close && !rep.noContentLength && !rep.dropAfter &&
                (rep.chunked || declared == size);

    std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " " +
                       (rep.reason.empty() ? Reason(rep.status) : rep.reason) + "\r\n";
    for (const auto& [k, v] : rep.headers) head += k + ": " + v + "\r\n";
    if (gz) head += "Content-Encoding: gzip\r\n";
    if (rep.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!rep.noContentLength && !HasHeader(rep.headers, "Content-Length")) {
      head += "Content-Length: " + std::to_string(declared) + "\r\n";
    }
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";

    if (rep.headerDelay.count() > 0 && stopCtx.WaitFor(rep.headerDelay)) return false;
    // The head goes out with the first piece of the body, in one write, as most servers
    // send a small reply; a client then sees extra bytes together with the declared ones.
    boost::system::error_code ec;
    std::string out = std::move(head);
    auto flush = [&] {
      asio::write(s, asio::buffer(out), ec);
      out.clear();
      return !ec;
    };
    if (req.method == "HEAD" || rep.status == 204 || rep.status == 304 || rep.status < 200)
      return flush() && keep;

    const std::uint64_t limit = rep.dropAfter ? std::min(size, *rep.dropAfter) : size;
    const std::uint64_t half = size / 2;
    bool delayed = rep.midBodyDelay.count() == 0 || size == 0;
    std::string chunk;
    for (std::uint64_t off = 0; off < limit;) {
      if (!delayed && off >= half) {
        delayed = true;
        if (!out.empty() && !flush()) return false;
        if (stopCtx.WaitFor(rep.midBodyDelay)) return false;
      }
      std::uint64_t n = std::min<std::uint64_t>(kChunk, limit - off);
      if (!delayed) n = std::min(n, half - off);
      if (n == 0) continue;
      std::string_view data;
      if (generated) {
        chunk.resize(n);
        rep.stream(off, chunk.data(), n);
        data = chunk;
      } else {
        data = std::string_view(material).substr(off, n);
      }
      if (rep.chunked) {
        char sizeLine[32];
        int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", data.size());
        out.append(sizeLine, static_cast<size_t>(len));
        out.append(data);
        out.append("\r\n");
      } else {
        out.append(data);
      }
      if (!flush()) return false;
      off += n;
    }
    if (limit < size) {  // dropped mid-body; the head still goes out when no byte did
      if (!out.empty()) flush();
      return false;
    }
    if (rep.chunked) out.append("0\r\n\r\n");
    if (!out.empty() && !flush()) return false;
    return keep;
  }
};

TestSite::TestSite() : impl_(std::make_unique<Impl>()) {
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    if (std::getenv(name) != nullptr) ::unsetenv(name);
  }
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  impl_->stopCtx = ctx;
  impl_->cancelStop = cancel;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  impl_->acceptThread = std::thread([this] { impl_->ioc.run(); });
}

TestSite::~TestSite() { Stop(); }

void TestSite::Stop() {
  std::list<Impl::Conn> conns;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Wakes threads blocked reading or writing; a thread closes its socket only under
    // mu, so this never reaches a reused descriptor.
    for (auto& c : impl_->conns) {
      if (!c.done) ::shutdown(c.sock->native_handle(), SHUT_RDWR);
    }
  }
  impl_->cancelStop();  // ends every delay and tells blocking handlers
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->acceptThread.join();
  {
    std::lock_guard lk(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c.thread.join();
}

std::string TestSite::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::uint16_t TestSite::Port() const { return impl_->port; }

void TestSite::On(std::string method, std::string target, Handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[{std::move(method), std::move(target)}] = std::move(h);
}

void TestSite::On(std::string method, std::string target, Reply r) {
  On(std::move(method), std::move(target), [r = std::move(r)](const Request&) { return r; });
}

void TestSite::OnAny(Handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->any = std::move(h);
}

std::vector<Request> TestSite::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

size_t TestSite::RequestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

bool TestSite::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

size_t TestSite::ConnectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

}  // namespace onyx::support
