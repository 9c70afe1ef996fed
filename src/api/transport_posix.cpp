// The transport on libcurl: one multi handle driven by its own thread, whose connection
// cache is the shared keep-alive pool.
#include "api/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "api/exchange.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"

namespace onyx::api {

using Clock = std::chrono::steady_clock;
using detail::FindHeader;
using detail::HeaderList;
using detail::TrimSpace;

namespace {

// libcurl puts the elapsed time into some messages ("... after 5 ms: ..."). Callers log a
// failure once per distinct message, so the same outage must read the same each time.
std::string StableMessage(std::string msg) {
  for (size_t p = msg.find(" after "); p != std::string::npos; p = msg.find(" after ", p + 1)) {
    size_t q = p + 7;
    while (q < msg.size() && msg[q] >= '0' && msg[q] <= '9') ++q;
    if (q == p + 7) continue;
    for (std::string_view unit : {" milliseconds", " ms"}) {
      if (msg.compare(q, unit.size(), unit) == 0) {
        msg.erase(p, q + unit.size() - p);
        return msg;
      }
    }
  }
  return msg;
}

}  // namespace

// One request in flight. The caller sets it up; from then on the easy handle and the
// fields marked "loop" belong to the loop thread, and the rest is guarded by mu.
// One request in flight. The caller sets it up; from then on the easy handle and the
// fields marked "loop" belong to the loop thread, and the rest is guarded by mu.
struct Transport::Transfer final : detail::Exchange {
  Loop* loop = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* proxyHeaderList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // loop: the response whose headers are arriving (a redirect or 1xx comes first).
  int curCode = 0;
  std::string curStatus;
  HeaderList curHeaders;
  std::optional<Clock::time_point> headerDeadline;  // loop
  std::optional<Clock::time_point> settleDeadline;  // loop: a let-go whole reply must end by then
  bool excess = false;                              // loop: more bytes than declared
  // loop: the reader is woken once per round of the loop, not once per chunk.
  std::vector<std::shared_ptr<Transfer>>* wakeList = nullptr;
  bool wakeQueued = false;

  void Begin() override;
  void Abandon() override;
  void Resume() override;

  std::shared_ptr<Transfer> Self() {
    return std::static_pointer_cast<Transfer>(shared_from_this());
  }

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
    curl_slist_free_all(proxyHeaderList);
  }

  void QueueWake() {
    if (wakeQueued || wakeList == nullptr) return;
    wakeQueued = true;
    wakeList->push_back(Self());
  }

  // Under mu, on the loop thread: the final response's headers are complete.
  void PublishLocked() {
    headersDone = true;
    statusCode = curCode;
    status = std::move(curStatus);
    headers = std::move(curHeaders);
    headerDeadline.reset();
    QueueWake();
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    std::string_view raw(p, len);
    std::lock_guard lk(t->mu);
    if (t->headersDone) return len;  // trailers
    if (raw.starts_with("HTTP/")) {
      // A new response: after a redirect or an informational one, start over.
      t->curHeaders.clear();
      std::tie(t->curCode, t->curStatus) = detail::ParseStatusLine(raw);
      return len;
    }
    if (raw == "\r\n" || raw == "\n") {
      const std::string* loc = FindHeader(t->curHeaders, "Location");
      const bool followed = t->curCode >= 300 && t->curCode < 400 && t->curCode != 304 &&
                            loc != nullptr && !loc->empty();
      if (t->curCode >= 200) t->headerDeadline.reset();
      if (t->curCode >= 200 && !followed) t->PublishLocked();
      return len;
    }
    if ((raw.front() == ' ' || raw.front() == '\t') && !t->curHeaders.empty()) {
      t->curHeaders.back().second += ' ';
      t->curHeaders.back().second += TrimSpace(raw);
      return len;
    }
    auto colon = raw.find(':');
    if (colon == std::string_view::npos) return len;
    t->curHeaders.emplace_back(std::string(TrimSpace(raw.substr(0, colon))),
                               std::string(TrimSpace(raw.substr(colon + 1))));
    return len;
  }

  static size_t OnBody(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    std::lock_guard lk(t->mu);
    if (!t->headersDone) t->PublishLocked();
    if (t->whole) {
      // Returning less than len ends the transfer; Wait answers what was kept.
      if (t->settling) {
        t->settledBytes += len;
        return t->settledBytes <= kSettleBytes ? len : 0;
      }
      if (t->statusCode != 200) {
        t->cut = true;
        return 0;
      }
      size_t take = std::min(len, t->wholeLimit - t->buf.size());
      if (t->budget) {
        const size_t granted = t->budget->Take(take);
        t->overBudget = granted < take;
        take = granted;
      }
      t->buf.append(p, take);
      if (!t->overBudget && t->buf.size() < t->wholeLimit) return len;
      t->cut = true;
      return 0;
    }
    if (!t->buf.empty() && t->buf.size() + len > kBodyBuffer) {
      // Full: curl keeps this chunk and stops reading the socket until resumed.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf.append(p, len);
    t->QueueWake();
    return len;
  }

  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (type == CURLINFO_HEADER_OUT) {
      // The request has gone out: its response headers are due within the limit.
      t->headerDeadline = Clock::now() + kHeaderTimeout;
    } else if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Excess found")) {
      // libcurl's only sign of a body longer than its Content-Length. The rest of it would
      // be read as the next reply on this connection, so the connection must not go back
      // to the pool.
      t->excess = true;
      curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
    }
    return 0;
  }
};

namespace {
core::Status Configure(Transport::Transfer& t, const ProxyConfig& proxy);
}  // namespace

struct Transport::Loop {
  enum class Op { Add, Remove, Resume };
  struct Cmd {
    Op op;
    std::shared_ptr<Transfer> t;
  };

  ProxyConfig proxy;
  std::mutex mu;  // guards cmds, stopping and the multi pointer for wake-ups
  std::vector<Cmd> cmds;
  bool stopping = false;
  CURLM* multi = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;  // loop thread only
  std::vector<std::shared_ptr<Transfer>> wake;                  // loop: readers to wake
  bool poolUsed = false;                                        // loop
  Clock::time_point idleSince;                                  // loop
  std::jthread thread;

  static CURLM* NewMulti() {
    CURLM* m = curl_multi_init();
    if (m == nullptr) return nullptr;
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxPoolConns);
    return m;
  }

  void Post(Op op, std::shared_ptr<Transfer> t) {
    std::lock_guard lk(mu);
    cmds.push_back({op, std::move(t)});
    curl_multi_wakeup(multi);
  }

  void Finish(const std::shared_ptr<Transfer>& t, std::optional<core::Error> failure) {
    if (t->easy != nullptr) {
      curl_multi_remove_handle(multi, t->easy);
      active.erase(t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    {
      std::lock_guard lk(t->mu);
      if (t->finished) return;
      t->finished = true;
      if (failure) {
        t->err = std::move(failure);
      } else if (!t->headersDone) {
        t->PublishLocked();
      }
      t->cv.notify_all();
    }
  }

  void FlushWakes() {
    for (auto& t : wake) {
      t->wakeQueued = false;
      t->cv.notify_all();
    }
    wake.clear();
  }

  void Handle(Cmd& c) {
    auto& t = c.t;
    switch (c.op) {
      case Op::Add: {
        {
          std::lock_guard lk(t->mu);
          if (t->removeRequested) {
            t->finished = true;
            t->cv.notify_all();
          }
        }
        if (t->finished) return;
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          curl_easy_cleanup(t->easy);
          t->easy = nullptr;
          Finish(t, core::Error("cannot start the transfer"));
          return;
        }
        active.emplace(t->easy, t);
        poolUsed = true;
        return;
      }
      case Op::Remove:
        if (t->easy == nullptr || !active.contains(t->easy)) return;
        if (t->whole) {
          std::lock_guard lk(t->mu);
          if (!t->headersDone || t->statusCode == 200) {
            // Let it settle: stopping it halfway would close its connection.
            t->settling = true;
            std::string().swap(t->buf);
            t->settleDeadline = Clock::now() + kSettleTime;
            return;
          }
        }
        Finish(t, core::Error("request abandoned"));
        return;
      case Op::Resume:
        if (t->easy != nullptr && active.contains(t->easy))
          curl_easy_pause(t->easy, CURLPAUSE_CONT);
        return;
    }
  }

  void Run() {
    for (;;) {
      std::vector<Cmd> batch;
      {
        std::lock_guard lk(mu);
        if (stopping) break;
        batch.swap(cmds);
      }
      for (auto& c : batch) Handle(c);

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = active.find(m->easy_handle);
        if (it == active.end()) continue;
        auto t = it->second;
        CURLcode rc = m->data.result;
        std::optional<core::Error> failure;
        if (rc != CURLE_OK) {
          failure =
              core::Error(t->errbuf[0] != '\0' ? StableMessage(t->errbuf) : curl_easy_strerror(rc));
        } else if (t->excess) {
          failure = core::Error("the body is longer than its declared Content-Length");
        }
        Finish(t, std::move(failure));
      }
      // After the finished ones are marked, so a small reply wakes its reader once.
      // Media bodies only (they have no overall limit): a JSON reply is read at once.
      const bool streaming = std::ranges::any_of(
          wake, [](const auto& t) { return t->easy != nullptr && !t->req.overall; });
      FlushWakes();
      if (streaming) {
        // A body is flowing in. Reading again at once would take each segment the site
        // sends on its own, and every such read wakes this thread at the sender's expense;
        // a short pause lets the segments collect, so one read takes several (as network
        // cards coalesce their interrupts). Finished replies and new requests never wait.
        bool posted;
        {
          std::lock_guard lk(mu);
          posted = !cmds.empty() || stopping;
        }
        if (!posted) std::this_thread::sleep_for(kStreamNap);
      }

      auto now = Clock::now();
      long waitMs = 60'000;
      std::vector<std::shared_ptr<Transfer>> late;
      for (auto& [easy, t] : active) {
        for (const auto& deadline : {t->headerDeadline, t->settleDeadline}) {
          if (!deadline) continue;
          if (now >= *deadline) {
            late.push_back(t);
            break;
          }
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
          waitMs = std::min<long>(waitMs, static_cast<long>(ms));
        }
      }
      for (auto& t : late)
        Finish(t, core::Error(t->settling ? "request abandoned" : "timeout awaiting response headers"));

      if (active.empty() && poolUsed) {
        // libcurl closes an old idle connection only when it looks for one to reuse;
        // after a quiet spell, drop the whole pool so idle sockets do not linger.
        if (idleSince == Clock::time_point()) idleSince = now;
        if (now - idleSince >= kIdleTimeout) {
          std::lock_guard lk(mu);
          CURLM* fresh = NewMulti();
          if (fresh != nullptr) {
            curl_multi_cleanup(multi);
            multi = fresh;
            poolUsed = false;
          }
        } else {
          auto ms =
              std::chrono::ceil<std::chrono::milliseconds>(idleSince + kIdleTimeout - now).count();
          waitMs = std::min<long>(waitMs, static_cast<long>(ms));
        }
      } else if (!active.empty()) {
        idleSince = Clock::time_point();
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(waitMs, 1)), nullptr);
    }
    // Stopping: nothing may be left waiting.
    std::vector<std::shared_ptr<Transfer>> rest;
    for (auto& [e, t] : active) rest.push_back(t);
    for (auto& t : rest) Finish(t, core::Error("transport closed"));
    std::lock_guard lk(mu);
    for (auto& c : cmds) Finish(c.t, core::Error("transport closed"));
    cmds.clear();
  }
};

namespace {

core::Status Configure(Transport::Transfer& t, const ProxyConfig& proxy) {
  CURL* e = curl_easy_init();
  if (e == nullptr) return core::Fail(core::Error("cannot create a transfer"));
  t.easy = e;
  const HTTPRequest& r = t.req;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK;
  };
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, Transport::kMaxRedirects);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::milliseconds(Transport::kConnectTimeout).count()));
  // Larger reads from the socket than libcurl's 16 KiB: fewer system calls per body.
  set(CURLOPT_BUFFERSIZE, static_cast<long>(Transport::kReceiveBuffer));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(Transport::kKeepAlive.count()));
  set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(Transport::kKeepAlive.count()));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(Transport::kIdleTimeout.count()));
  set(CURLOPT_USERAGENT, r.userAgent.c_str());
  if (r.overall) set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.overall->count()));

  // Only the headers asked for: no default "Accept: */*", no Expect, and for the empty
  // POST no form Content-Type.
  bool hasAccept = false;
  for (const auto& h : r.headers) {
    hasAccept = hasAccept || core::EqualFoldASCII(std::string_view(h).substr(0, 7), "Accept:");
    t.headerList = curl_slist_append(t.headerList, h.c_str());
  }
  if (!hasAccept) t.headerList = curl_slist_append(t.headerList, "Accept:");
  t.headerList = curl_slist_append(t.headerList, "Expect:");
  if (r.method == "POST") {
    t.headerList = curl_slist_append(t.headerList, "Content-Type:");
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE, 0L);
    set(CURLOPT_POSTFIELDS, "");
  } else if (r.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  set(CURLOPT_HTTPHEADER, t.headerList);
  if (r.gzip) set(CURLOPT_ACCEPT_ENCODING, "gzip");

  // The proxy for the request's scheme; an empty value turns libcurl's own lookup off.
  const std::string& p = r.url.starts_with("https:") ? proxy.https : proxy.http;
  set(CURLOPT_PROXY, p.c_str());
  if (!proxy.noProxy.empty()) set(CURLOPT_NOPROXY, proxy.noProxy.c_str());
  t.proxyHeaderList = curl_slist_append(t.proxyHeaderList, "Proxy-Connection:");
  set(CURLOPT_PROXYHEADER, t.proxyHeaderList);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_HEADERFUNCTION, &Transport::Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &Transport::Transfer::OnBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_DEBUGFUNCTION, &Transport::Transfer::OnDebug);
  set(CURLOPT_DEBUGDATA, &t);
  set(CURLOPT_VERBOSE, 1L);
  if (!t.headerList || !t.proxyHeaderList) ok = false;
  if (!ok) return core::Fail(core::Error("cannot configure the transfer"));
  return {};
}

}  // namespace

core::Result<std::shared_ptr<Transport>> Transport::Create(ProxyConfig proxy) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK)
    return core::Fail(core::Errorf("init libcurl: {}", curl_easy_strerror(global)));
  std::shared_ptr<Transport> tr(new Transport());
  tr->loop_ = std::make_unique<Loop>();
  tr->loop_->proxy = std::move(proxy);
  tr->loop_->multi = Loop::NewMulti();
  if (tr->loop_->multi == nullptr)
    return core::Fail(core::Error("init libcurl: cannot create the transfer pool"));
  auto thread = core::StartThread("start transfer loop", [l = tr->loop_.get()] { l->Run(); });
  if (!thread) {
    curl_multi_cleanup(tr->loop_->multi);
    tr->loop_.reset();
    return core::Fail(thread.error());
  }
  tr->loop_->thread = std::move(*thread);
  return tr;
}

Transport::~Transport() {
  if (!loop_) return;
  {
    std::lock_guard lk(loop_->mu);
    loop_->stopping = true;
    curl_multi_wakeup(loop_->multi);
  }
  loop_->thread.join();
  curl_multi_cleanup(loop_->multi);
}

void Transport::Transfer::Begin() { loop->Post(Loop::Op::Add, Self()); }
void Transport::Transfer::Abandon() { loop->Post(Loop::Op::Remove, Self()); }
void Transport::Transfer::Resume() { loop->Post(Loop::Op::Resume, Self()); }

core::Result<std::shared_ptr<detail::Exchange>> detail::NewExchange(Transport::Loop& loop,
                                                                    HTTPRequest req) {
  auto t = std::make_shared<Transport::Transfer>();
  t->req = std::move(req);
  t->loop = &loop;
  t->wakeList = &loop.wake;
  if (auto st = Configure(*t, loop.proxy); !st) return core::Fail(st.error());
  return t;
}

namespace {

struct URLHandle {
  CURLU* h = curl_url();
  ~URLHandle() { curl_url_cleanup(h); }
  std::string Get(CURLUPart part) const {
    char* s = nullptr;
    if (curl_url_get(h, part, &s, 0) != CURLUE_OK || s == nullptr) return "";
    std::string out(s);
    curl_free(s);
    return out;
  }
};

}  // namespace

std::optional<std::string> NormalURL(std::string_view raw) {
  URLHandle u;
  if (u.h == nullptr) return std::nullopt;
  std::string s(raw);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  std::string scheme = core::AsciiLower(u.Get(CURLUPART_SCHEME));
  if ((scheme != "http" && scheme != "https") || u.Get(CURLUPART_HOST).empty()) return std::nullopt;
  return u.Get(CURLUPART_URL);
}

}  // namespace onyx::api
