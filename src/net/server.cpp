// The connection loop. Beast parses requests here (and only here: it compiles slowly);
// replies are written by ResponseWriter straight to the socket.
//
// Threads: one accepts (at the cap, after closing the connection that has waited longest
// for its request) and holds each new connection until its first byte, so that a silent
// one costs no thread and is closed at once when it must make room; one per connection
// then reads a request, runs the handler and writes the reply, then waits for the next
// request (and, once its connection has ended, for a short while for a new one); one
// (PeerWatcher) notices clients that go away while their request is being handled. The
// listener does not block: a connection that poll() showed and that is gone by the time
// it is taken (reset, or taken by another) leaves the acceptor free to look again rather
// than waiting in accept() for the next one. Connections stay in blocking mode: reads wait
// in poll() so that the time limits and the shutdown signal can end them, writes simply
// block for as long as the client does not read.
#include <system_error>
#include <utility>  // before Asio/Beast: Boost 1.74 with g++ 12 needs std::exchange declared

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "core/task_group.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "net/peer_watch.hpp"
#include "net/server.hpp"
#include "net/socket_io.hpp"
#include "net/target.hpp"

namespace onyx::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Unread request body the server reads and drops after a handler, to keep the
// connection; a longer one closes it instead.
constexpr std::uint64_t kMaxDrain = 256 * 1024;
// After an error reply, how long unread client bytes are drained before closing, so the
// reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How long a connection thread waits for another connection before it exits.
constexpr auto kIdleWorkerTime = std::chrono::seconds(2);
// How often a waiting read looks whether its connection was closed to make room: not
// every platform's poll wakes when the socket is shut down underneath it (Wine's does not).
constexpr int kEvictCheckMs = 100;
// Connections the acceptor takes in a row before it looks at those it holds again.
constexpr int kAcceptBurst = 64;

int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// A blocking socket as a Beast SyncReadStream whose reads end at a deadline.
class FdStream {
 public:
  FdStream(detail::Sock fd, const std::atomic<bool>& evicted) : fd_(fd), evicted_(evicted) {}
  void Deadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  // Until the blank line that ends a header block, bytes read are checked for a line
  // feed without a carriage return before it: the parser would wait for the block's end
  // for ever, so such a request is refused at once. Answers whether already-buffered
  // bytes hold one.
  bool StartHeaderScan(std::string_view buffered) {
    scanning_ = true;
    matched_ = 0;
    prevCR_ = false;
    return bareLF(buffered);
  }
  void StopHeaderScan() { scanning_ = false; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    if (b.size() == 0) return 0;
    // Usually the bytes are there already (the caller has just seen the socket become
    // readable): try before waiting.
    bool wait = false;
    for (;;) {
      if (wait && deadline_ && Clock::now() >= *deadline_) {
        ec = beast::error::timeout;
        return 0;
      }
      if (wait) {
        pollfd p = detail::PollIn(fd_);
        int timeout = PollTimeout(deadline_);
        timeout = timeout < 0 ? kEvictCheckMs : std::min(timeout, kEvictCheckMs);
        int r = detail::Poll(&p, 1, timeout);
        if (r < 0 && !detail::Interrupted(detail::LastError())) {
          ec.assign(detail::LastError(), boost::system::system_category());
          return 0;
        }
        if (r == 0 && evicted_.load()) {
          ec = boost::asio::error::connection_aborted;
          return 0;
        }
        if (r <= 0) continue;
      }
      auto n = detail::Recv(fd_, b.data(), b.size(), true);
      if (n > 0) {
        if (bareLF({static_cast<const char*>(b.data()), static_cast<std::size_t>(n)})) {
          ec = http::error::bad_line_ending;
          return 0;
        }
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      wait = true;
      int err = detail::LastError();
      if (detail::Interrupted(err) || detail::WouldBlock(err)) continue;
      ec.assign(err, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool bareLF(std::string_view data) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    for (char c : data) {
      if (!scanning_) return false;
      if (c == '\n' && !prevCR_) return true;
      prevCR_ = c == '\r';
      if (c == kEnd[matched_]) {
        if (++matched_ == kEnd.size()) scanning_ = false;
      } else {
        matched_ = c == '\r' ? 1 : 0;
      }
    }
    return false;
  }

  detail::Sock fd_;
  const std::atomic<bool>& evicted_;  // closed to make room
  std::optional<Clock::time_point> deadline_;
  bool scanning_ = false;
  std::size_t matched_ = 0;  // of the "\r\n\r\n" that ends a header block
  bool prevCR_ = false;
};

}  // namespace

struct Server::State {
  Options Opts;
  std::string Addr;
  std::uint16_t Port = 0;
  detail::Sock ListenFd = detail::kNoSock;
  // Readable once stopping: wakes the acceptor and idle connections.
  std::optional<detail::Wakeup> Stop;
  std::atomic<bool> ShuttingDown{false};
  core::Context BaseCtx;
  core::CancelFunc CancelBase;
  std::unique_ptr<detail::PeerWatcher> Watcher;

  std::mutex StopMu;  // serialises stopping the acceptor
  std::jthread Acceptor;

  struct Live {
    Live(detail::Sock s, Clock::time_point t) : Fd(s), Since(t) {}
    detail::Sock Fd;
    // Waiting for its client: for the first byte or the rest of a request's head, for
    // its body, or kept alive for the next request, since `since` (its acceptance, or the
    // end of its last reply). Such a connection may be closed to make room.
    bool Waiting = true;
    Clock::time_point Since;
    std::atomic<bool> Evict{false};  // closed to make room (the wait may not see the shutdown)
    bool Held = true;  // new, held by the acceptor until its first byte (no thread yet)
    const Clock::time_point Accepted = Since;
  };

  std::mutex Mu;                        // guards what follows
  std::condition_variable Cv;           // a connection ended, or stopping
  std::condition_variable Work;         // a connection waits for an idle worker, or stopping
  std::map<std::uint64_t, Live> Conns;  // open connections by id
  std::size_t Evicting = 0;             // of conns, closed to make room and not yet ended
  std::deque<std::pair<std::uint64_t, detail::Sock>> Pending;  // accepted, for an idle worker
  int Idle = 0;                                                // workers waiting for a connection
  std::uint64_t NextId = 1;
  core::TaskGroup Workers;

  void AcceptLoop();
  // The acceptor's own: held connections, handed to a thread once readable, closed once
  // silent for too long; all closed when accepting stops.
  void WatchHeld(std::vector<pollfd>& fds, int& timeout);
  void ServiceHeld(const std::vector<pollfd>& fds);
  void CloseHeld();
  bool WaitForRoom();
  void StopAccepting();
  void SetWaiting(std::uint64_t id, bool waiting, bool restart = false);
  const std::atomic<bool>& EvictFlag(std::uint64_t id);
  bool EvictLongestWaiting();
  void HandOver(std::uint64_t id, detail::Sock fd);
  Clock::time_point AcceptedAt(std::uint64_t id);
  void Worker(std::uint64_t id, detail::Sock fd);
};

namespace detail {

// One connection, served on its own thread.
class Conn {
 public:
  Conn(Server::State& s, std::uint64_t id, Sock fd)
      : s_(s),
        id_(id),
        fd_(fd),
        evicted_(s.EvictFlag(id)),
        acceptedAt_(s.AcceptedAt(id)),
        stream_(fd, evicted_) {}
  void Run();

 private:
  // One request after another: reading and checking it (nothing when the connection ends,
  // a refusal sent if it deserves one), running the handler, finishing the reply (false
  // when the connection ends there).
  void serve();
  std::optional<Request> readRequest(http::request_parser<http::buffer_body>& p,
                                     std::optional<Clock::time_point> acceptedAt);
  void runHandler(ResponseWriter& w, Request& req, http::request_parser<http::buffer_body>& p,
                  bool expectContinue);
  bool finishReply(ResponseWriter& w, http::request_parser<http::buffer_body>& p,
                   bool expectContinue);
  enum class Wait { kData, kStop, kTimeout };
  Wait waitFirstByte(Clock::time_point deadline);
  // Answers a request the server refuses itself, then closes.
  void refuse(int status, std::string_view text);
  void lingeringClose();
  bool otherHTTPVersion() const;
  core::Result<std::string> readBody(http::request_parser<http::buffer_body>& p,
                                     bool expectContinue, std::size_t limit);
  bool drainBody(http::request_parser<http::buffer_body>& p);
  // Reads what is left of the body within its time limit, handing each piece to take
  // until take answers false. The error of a failed read, else none.
  boost::system::error_code bodyPieces(http::request_parser<http::buffer_body>& p,
                                       const std::function<bool(std::string_view)>& take);

  Server::State& s_;
  std::uint64_t id_;
  Sock fd_;
  const std::atomic<bool>& evicted_;
  const Clock::time_point acceptedAt_;
  FdStream stream_;
  beast::flat_buffer buf_;
  bool bodyFailed_ = false;
  bool continueSent_ = false;
  std::uint64_t watch_ = 0;
};

Conn::Wait Conn::waitFirstByte(Clock::time_point deadline) {
  for (;;) {
    pollfd p[2] = {PollIn(fd_), PollIn(s_.Stop->Handle())};
    int r = Poll(p, 2, std::min(PollTimeout(deadline), kEvictCheckMs));
    if (r < 0 && !Interrupted(LastError())) return Wait::kStop;
    // Bytes that arrived are a request even when the server is stopping at that moment.
    if (r > 0 && p[0].revents) return Wait::kData;
    if (r > 0 && p[1].revents) return Wait::kStop;
    if (Clock::now() >= deadline) return Wait::kTimeout;
    if (r == 0 && evicted_.load()) return Wait::kStop;
  }
}

// Whether the request line that failed to parse names a well-formed HTTP version other
// than 1.0 and 1.1 (which deserves 505 rather than 400).
bool Conn::otherHTTPVersion() const {
  std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
  auto eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  auto v = data.substr(eol - 9, 9);  // " HTTP/x.y"
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.starts_with(" HTTP/") && digit(v[6]) && v[7] == '.' && digit(v[8]);
}

void Conn::lingeringClose() {
  ShutdownSend(fd_);
  auto until = Clock::now() + kLingerTime;
  char sink[16384];
  std::uint64_t total = 0;
  while (total < kMaxDrain) {
    pollfd p = PollIn(fd_);
    if (Poll(&p, 1, PollTimeout(until)) <= 0) break;
    auto n = Recv(fd_, sink, sizeof sink, false);
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
}

void Conn::refuse(int status, std::string_view text) {
  ResponseWriter w(fd_, false, 11, true, &s_.ShuttingDown);
  ReplyError(w, status, text);
  (void)w.finish();
  lingeringClose();
}

core::Result<std::string> Conn::readBody(http::request_parser<http::buffer_body>& p,
                                         bool expectContinue, std::size_t limit) {
  auto tooLarge = [&] {
    bodyFailed_ = true;
    return core::Fail(core::Error("request body too large"));
  };
  if (auto cl = p.content_length(); cl && *cl > limit) return tooLarge();
  if (expectContinue && !continueSent_ && !p.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec v{const_cast<char*>(kContinue.data()), kContinue.size()};
    if (auto st = detail::SendAll(fd_, std::span(&v, 1)); !st) {
      bodyFailed_ = true;
      return core::Fail(st.error());
    }
    continueSent_ = true;
  }
  std::string out;
  bool over = false;
  auto ec = bodyPieces(p, [&](std::string_view piece) {
    over = out.size() + piece.size() > limit;
    if (!over) out.append(piece);
    return !over;
  });
  if (ec) {
    bodyFailed_ = true;
    return core::Fail(core::Errorf("read request body: {}", ec.message()));
  }
  if (over) return tooLarge();
  return out;
}

bool Conn::drainBody(http::request_parser<http::buffer_body>& p) {
  if (p.is_done()) return true;
  if (auto cl = p.content_length(); cl && *cl > kMaxDrain) return false;
  std::uint64_t total = 0;
  auto ec = bodyPieces(p, [&](std::string_view piece) {
    total += piece.size();
    return total <= kMaxDrain;
  });
  return !ec && total <= kMaxDrain;
}

boost::system::error_code Conn::bodyPieces(http::request_parser<http::buffer_body>& p,
                                           const std::function<bool(std::string_view)>& take) {
  if (p.is_done()) return {};
  stream_.Deadline(Clock::now() + s_.Opts.ReadBodyTimeout);
  // Until the body is in, the request is not complete: the connection may make room.
  s_.SetWaiting(id_, true);
  struct Received {
    Conn& C;
    ~Received() { C.s_.SetWaiting(C.id_, false); }
  } received{*this};
  char chunk[16384];
  boost::system::error_code ec;
  while (!p.is_done()) {
    p.get().body().data = chunk;
    p.get().body().size = sizeof chunk;
    http::read(stream_, buf_, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec || !take({chunk, sizeof chunk - p.get().body().size})) break;
  }
  stream_.Deadline(std::nullopt);
  return ec;
}

void Conn::Run() {
  watch_ = s_.Watcher->Add(fd_);
  struct Unwatch {
    Conn& C;
    ~Unwatch() { C.s_.Watcher->Remove(C.watch_); }
  } unwatch{*this};
  serve();
}

void Conn::serve() {
  for (bool first = true;; first = false) {
    http::request_parser<http::buffer_body> p;
    std::optional<Request> req = readRequest(p, first ? std::optional(acceptedAt_) : std::nullopt);
    if (!req) return;
    const bool expectContinue =
        req->Version >= 11 && core::EqualFoldASCII(req->Headers.Value("Expect"), "100-continue");
    ResponseWriter w(fd_, req->Method == "HEAD", req->Version, !p.get().keep_alive(),
                     &s_.ShuttingDown);
    runHandler(w, *req, p, expectContinue);
    if (!finishReply(w, p, expectContinue)) return;
    s_.SetWaiting(id_, true, true);  // kept alive: waiting for the next request from now
  }
}

std::optional<Request> Conn::readRequest(http::request_parser<http::buffer_body>& p,
                                         std::optional<Clock::time_point> acceptedAt) {
  const auto limit = s_.Opts.ReadHeaderTimeout;
  if (buf_.size() == 0) {
    // A new connection gets a short limit for its first byte, within the header limit
    // from its acceptance; a kept-alive one the idle limit. Either may be closed sooner
    // to make room for a new connection.
    const Clock::time_point until = acceptedAt
                                        ? *acceptedAt + std::min(s_.Opts.FirstByteTimeout, limit)
                                        : Clock::now() + s_.Opts.IdleTimeout;
    if (waitFirstByte(until) != Wait::kData) return std::nullopt;
  }
  const auto headerDeadline = acceptedAt ? *acceptedAt + limit : Clock::now() + limit;
  auto refused = [this](int status, std::string_view text) {
    refuse(status, text);
    return std::nullopt;
  };

  p.header_limit(s_.Opts.MaxHeaderBytes);
  // The handler decides what body it takes. (Not boost::none: Boost 1.74 compares the
  // declared length against an empty optional and refuses every body then.)
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (stream_.StartHeaderScan({static_cast<const char*>(buf_.data().data()), buf_.data().size()})) {
    return refused(400, "400 Bad Request: bare line feed");
  }
  stream_.Deadline(headerDeadline);
  boost::system::error_code ec;
  http::read_header(stream_, buf_, p, ec);
  stream_.Deadline(std::nullopt);
  stream_.StopHeaderScan();
  if (!ec) s_.SetWaiting(id_, false);
  if (ec) {
    if (ec == http::error::header_limit) {
      refuse(431, "431 Request Header Fields Too Large");
    } else if (ec == http::error::bad_line_ending) {
      refuse(400, "400 Bad Request: bare line feed");
    } else if (ec == http::error::bad_version && otherHTTPVersion()) {
      refuse(505, "505 HTTP Version Not Supported");
    } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      refuse(400, "400 Bad Request");
    }
    // Timeouts, resets and a client closing between requests end the connection quietly.
    return std::nullopt;
  }

  auto& m = p.get();
  Request req;
  auto sv = [](boost::beast::string_view v) { return std::string_view(v.data(), v.size()); };
  req.Method = std::string(sv(m.method_string()));
  req.Target = std::string(sv(m.target()));
  req.Version = m.version();
  for (const auto& f : m) req.Headers.Add(sv(f.name_string()), sv(f.value()));

  auto hosts = req.Headers.Values("Host");
  if (hosts.size() > 1) return refused(400, "400 Bad Request: too many Host headers");
  if (hosts.empty() && req.Version >= 11)
    return refused(400, "400 Bad Request: missing required Host header");
  if (!hosts.empty() && !ValidHostHeader(hosts[0]))
    return refused(400, "400 Bad Request: malformed Host header");
  if (req.Headers.Has("Transfer-Encoding") && !p.chunked()) {
    return refused(400, "400 Bad Request: unsupported transfer encoding");
  }
  auto target = ParseTarget(req.Target);
  if (!target) return refused(400, "400 Bad Request: " + target.error().Message());
  req.Path = std::move(target->Path);
  req.RawQuery = std::move(target->RawQuery);
  req.Host =
      !target->Authority.empty() ? target->Authority : std::string(hosts.empty() ? "" : hosts[0]);
  req.ContentLength = p.chunked() ? -1 : static_cast<std::int64_t>(p.content_length().value_or(0));
  req.Conn = id_;
  return req;
}

void Conn::runHandler(ResponseWriter& w, Request& req, http::request_parser<http::buffer_body>& p,
                      bool expectContinue) {
  auto [ctx, cancel] = core::WithCancel(s_.BaseCtx);
  req.Ctx = ctx;
  bodyFailed_ = false;
  continueSent_ = false;
  bool bodyRead = false;
  req.BodyReader = [&](std::size_t max) -> core::Result<std::string> {
    if (bodyRead) return core::Fail(core::Error("request body already read"));
    bodyRead = true;
    return readBody(p, expectContinue, max);
  };
  s_.Watcher->Begin(watch_, cancel);
  try {
    s_.Opts.Handler(w, req);
  } catch (const std::exception&) {
    // A handler that throws gets a 500 if nothing was sent, and the connection ends.
    if (!w.HeaderWritten()) ReplyError(w, 500, "500 Internal Server Error");
    w.forceClose();
  }
  s_.Watcher->End(watch_);
  cancel();
}

bool Conn::finishReply(ResponseWriter& w, http::request_parser<http::buffer_body>& p,
                       bool expectContinue) {
  if (bodyFailed_ || (expectContinue && !continueSent_ && !p.is_done())) w.forceClose();
  if (!w.finish()) return false;
  if (!w.keepAlive()) {
    lingeringClose();
    return false;
  }
  if (!drainBody(p)) return false;
  return !s_.ShuttingDown.load();
}

}  // namespace detail

// Each connection has a thread of its own for as long as it lives. A thread whose
// connection has ended waits a while for the next one before it exits: starting a thread
// costs milliseconds on a busy machine, waking a waiting one microseconds.
void Server::State::Worker(std::uint64_t id, detail::Sock fd) {
  detail::NoSigpipeOnThisThread();
  for (;;) {
    detail::Conn(*this, id, fd).Run();
    std::unique_lock lk(Mu);
    detail::Close(fd);
    if (auto it = Conns.find(id); it != Conns.end()) {
      if (it->second.Evict) --Evicting;
      Conns.erase(it);
    }
    Cv.notify_all();
    ++Idle;
    Work.wait_for(lk, kIdleWorkerTime, [&] { return !Pending.empty() || ShuttingDown; });
    --Idle;
    if (Pending.empty()) return;
    std::tie(id, fd) = Pending.front();
    Pending.pop_front();
  }
}

// Called with mu held: a held connection has sent its first byte.
void Server::State::HandOver(std::uint64_t id, detail::Sock fd) {
  Conns.at(id).Held = false;
  if (Idle > static_cast<int>(Pending.size())) {
    Pending.emplace_back(id, fd);
    Work.notify_one();
    return;
  }
  if (!Workers.Start([this, id, fd] { Worker(id, fd); })) {
    Conns.erase(id);
    detail::Close(fd);
  }
}

// restart: the wait begins now (kept alive after a reply), rather than going on.
void Server::State::SetWaiting(std::uint64_t id, bool isWaiting, bool restart) {
  std::lock_guard lk(Mu);
  auto it = Conns.find(id);
  if (it == Conns.end()) return;
  it->second.Waiting = isWaiting;
  if (restart) it->second.Since = Clock::now();
  if (isWaiting) Cv.notify_all();  // an acceptor waiting for room may close it
}

// The connection's entry outlives its thread's use of the flag: it is erased only after
// the connection has ended.
const std::atomic<bool>& Server::State::EvictFlag(std::uint64_t id) {
  std::lock_guard lk(Mu);
  return Conns.at(id).Evict;
}

Clock::time_point Server::State::AcceptedAt(std::uint64_t id) {
  std::lock_guard lk(Mu);
  return Conns.at(id).Accepted;
}

// Called with mu held. Closes the connection that has waited longest without completing
// a request; false when none is waiting. New connections that have not sent a byte go
// first: with a flood of silent ones renewed as fast as they are closed, a connection
// that has begun its request is then never closed for them, however long its thread
// takes to read it.
bool Server::State::EvictLongestWaiting() {
  Live* oldest = nullptr;
  for (auto& [id, c] : Conns) {
    if (c.Held) {
      oldest = &c;  // ids grow with acceptance: the first held one is the oldest
      break;
    }
  }
  if (oldest == nullptr) {
    for (auto& [id, c] : Conns) {
      // On equal times the earlier connection goes first.
      if (c.Waiting && !c.Evict && (oldest == nullptr || c.Since < oldest->Since)) oldest = &c;
    }
  }
  if (oldest == nullptr) return false;
  if (oldest->Held) {
    // The acceptor's own (this is the acceptor): gone at once.
    detail::Close(oldest->Fd);
    std::erase_if(Conns, [&](const auto& e) { return &e.second == oldest; });
    return true;
  }
  oldest->Evict = true;
  ++Evicting;
  detail::ShutdownBoth(oldest->Fd);
  return true;
}

// A connection is waiting to be accepted: answers once there is room for it, false when
// stopping. A connection closed to make room counts as gone at once (its thread notices
// within moments), so that a burst of new connections is not held up by it; closed ones
// still ending are bounded by the cap as well, and so are the threads.
bool Server::State::WaitForRoom() {
  std::unique_lock lk(Mu);
  for (;;) {
    if (ShuttingDown) return false;
    if (Conns.size() - Evicting < Opts.MaxConnections) return true;
    if (Evicting < Opts.MaxConnections && EvictLongestWaiting()) continue;
    Cv.wait(lk);  // a connection ended, or began to wait
  }
}

// The listener, the stop signal and the held connections, with the time until the first
// of those falls silent for too long.
void Server::State::WatchHeld(std::vector<pollfd>& fds, int& timeout) {
  fds = {detail::PollIn(ListenFd), detail::PollIn(Stop->Handle())};
  std::optional<Clock::time_point> first;
  const auto limit = std::min(Opts.FirstByteTimeout, Opts.ReadHeaderTimeout);
  std::lock_guard lk(Mu);
  for (auto& [id, c] : Conns) {
    if (!c.Held) continue;
    fds.push_back(detail::PollIn(c.Fd));
    if (!first || c.Accepted + limit < *first) first = c.Accepted + limit;
  }
  timeout = PollTimeout(first);
}

void Server::State::ServiceHeld(const std::vector<pollfd>& fds) {
  const auto limit = std::min(Opts.FirstByteTimeout, Opts.ReadHeaderTimeout);
  const auto now = Clock::now();
  std::lock_guard lk(Mu);
  // In the order watchHeld listed them; none has gone since (only this thread closes them).
  std::size_t i = 2;
  for (auto it = Conns.begin(); it != Conns.end();) {
    auto& [id, c] = *it;
    if (!c.Held) {
      ++it;
      continue;
    }
    const pollfd& p = fds.at(i++);
    if (p.revents != 0) {
      auto next = std::next(it);  // handOver drops it when no thread can be had
      HandOver(id, c.Fd);
      it = next;
    } else if (now >= c.Accepted + limit) {
      detail::Close(c.Fd);
      it = Conns.erase(it);
      Cv.notify_all();
    } else {
      ++it;
    }
  }
}

void Server::State::CloseHeld() {
  std::lock_guard lk(Mu);
  std::erase_if(Conns, [](auto& e) {
    if (e.second.Held) detail::Close(e.second.Fd);
    return e.second.Held;
  });
  Cv.notify_all();
}

void Server::State::AcceptLoop() {
  struct CloseHeld {
    Server::State& S;
    ~CloseHeld() { S.CloseHeld(); }
  } closeHeldAtEnd{*this};
  auto backoff = std::chrono::milliseconds(0);
  std::vector<pollfd> p;
  for (;;) {
    int timeout = -1;
    WatchHeld(p, timeout);
    int r = detail::Poll(p.data(), p.size(), timeout);
    if (r < 0 && !detail::Interrupted(detail::LastError())) {
      if (!ShuttingDown && Opts.OnServeError)
        Opts.OnServeError(detail::Errno("poll", detail::LastError()));
      return;
    }
    if (r < 0) continue;
    if (p[1].revents) return;
    ServiceHeld(p);
    if (p[0].revents == 0) continue;
    // A burst is taken in one go: the listener alone is cheap to look at again, while each
    // look at the held connections beside it costs more than an accept when they are many.
    for (int n = 0; n < kAcceptBurst; ++n) {
      if (n > 0) {
        pollfd l = detail::PollIn(ListenFd);
        if (detail::Poll(&l, 1, 0) <= 0) break;
      }
      if (!WaitForRoom()) return;
      detail::Sock c = detail::Accept(ListenFd);
      if (c == detail::kNoSock) {
        int err = detail::LastError();
        if (detail::AcceptTransient(err)) break;
        if (detail::AcceptShortOfResources(err)) {
          // Out of descriptors or memory for now: wait a little, as connections end.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          pollfd s = detail::PollIn(Stop->Handle());
          if (detail::Poll(&s, 1, static_cast<int>(backoff.count())) > 0) return;
          break;
        }
        if (!ShuttingDown && Opts.OnServeError) Opts.OnServeError(detail::Errno("accept", err));
        return;
      }
      backoff = std::chrono::milliseconds(0);
      std::lock_guard lk(Mu);
      Conns.emplace(std::piecewise_construct, std::forward_as_tuple(NextId++),
                    std::forward_as_tuple(c, Clock::now()));
    }
  }
}

void Server::State::StopAccepting() {
  std::lock_guard lk(StopMu);
  ShuttingDown = true;
  Stop->Fire();
  {
    std::lock_guard room(Mu);
    Cv.notify_all();  // an acceptor waiting for room
  }
  if (Acceptor.joinable()) Acceptor.join();
  detail::Close(std::exchange(ListenFd, detail::kNoSock));
  std::lock_guard workers(Mu);
  Work.notify_all();  // idle workers end
}

core::Result<Listener> Listener::Listen(std::string_view ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(ip).c_str(), &sa.sin_addr) != 1) {
    return core::Fail(core::Errorf("listen: invalid IPv4 address {}", core::Quote(ip)));
  }
  sockaddr_in got{};
  auto fd = detail::ListenTCP(sa, got);
  if (!fd) return core::Fail(core::Wrapf(fd.error(), "listen"));
  sa = got;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  std::uint16_t bound = ntohs(sa.sin_port);
  return Listener(*fd, std::string(text) + ":" + std::to_string(bound), bound);
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, detail::kNoSock)), addr_(std::move(o.addr_)), port_(o.port_) {}

Listener::~Listener() { detail::Close(fd_); }

core::Result<std::unique_ptr<Server>> Server::Serve(Listener l, Options opts) {
  auto s = std::make_shared<State>();
  auto stop = detail::Wakeup::Make();
  if (!stop) return core::Fail(core::Wrapf(stop.error(), "serve"));
  s->Stop.emplace(std::move(*stop));
  auto watcher = detail::PeerWatcher::New();
  if (!watcher) return core::Fail(core::Wrapf(watcher.error(), "serve"));
  s->Watcher = std::move(*watcher);
  s->ListenFd = std::exchange(l.fd_, detail::kNoSock);
  s->Port = l.port_;
  s->Addr = l.addr_;
  s->Opts = std::move(opts);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  s->BaseCtx = ctx;
  s->CancelBase = cancel;
  auto acceptor = core::StartThread("serve: start accepting", [st = s.get()] { st->AcceptLoop(); });
  if (!acceptor) {
    detail::Close(std::exchange(s->ListenFd, detail::kNoSock));
    return core::Fail(acceptor.error());
  }
  s->Acceptor = std::move(*acceptor);
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

core::Result<std::unique_ptr<Server>> Server::Start(std::string_view ip, Options opts) {
  auto l = Listener::Listen(ip);
  if (!l) return core::Fail(l.error());
  return Serve(std::move(*l), std::move(opts));
}

const std::string& Server::Addr() const { return s_->Addr; }
std::uint16_t Server::Port() const { return s_->Port; }

std::uint64_t Server::Accepted() const {
  std::lock_guard lk(s_->Mu);
  return s_->NextId - 1;
}

core::Status Server::Shutdown(const core::Context& ctx) {
  s_->StopAccepting();
  auto reg = ctx.OnDone([s = s_.get()] {
    std::lock_guard lk(s->Mu);
    s->Cv.notify_all();
  });
  bool drained;
  {
    std::unique_lock lk(s_->Mu);
    s_->Cv.wait(lk, [&] { return s_->Conns.empty() || ctx.Done(); });
    drained = s_->Conns.empty();
  }
  s_->Workers.Reap();
  if (drained) return {};
  return core::Fail(ctx.Err().value_or(core::ErrCanceled()));
}

void Server::Close() {
  s_->StopAccepting();
  s_->CancelBase();
  std::lock_guard lk(s_->Mu);
  for (auto& [id, c] : s_->Conns) detail::ShutdownBoth(c.Fd);
}

Server::~Server() {
  Close();
  {
    std::unique_lock lk(s_->Mu);
    s_->Cv.wait(lk, [&] { return s_->Conns.empty(); });
    s_->Work.notify_all();
  }
  s_->Workers.JoinAll();
}

}  // namespace onyx::net
