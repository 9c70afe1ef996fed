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
  Transport::Loop* Loop = nullptr;
  CURL* Easy = nullptr;
  curl_slist* RequestHeaders = nullptr;
  curl_slist* ProxyHeaderList = nullptr;
  char Errbuf[CURL_ERROR_SIZE] = {};

  // loop: the response whose headers are arriving (a redirect or 1xx comes first).
  int CurCode = 0;
  std::string CurStatus;
  HeaderList CurHeaders;
  std::optional<Clock::time_point> HeaderDeadline;  // loop
  std::optional<Clock::time_point> SettleDeadline;  // loop: a let-go whole reply must end by then
  bool Excess = false;                              // loop: more bytes than declared
  // loop: the reader is woken once per round of the loop, not once per chunk.
  std::vector<std::shared_ptr<Transfer>>* WakeList = nullptr;
  bool WakeQueued = false;

  void Begin() override;
  void Abandon() override;
  void Resume() override;

  std::shared_ptr<Transfer> Self() {
    return std::static_pointer_cast<Transfer>(shared_from_this());
  }

  ~Transfer() {
    if (Easy != nullptr) curl_easy_cleanup(Easy);
    curl_slist_free_all(RequestHeaders);
    curl_slist_free_all(ProxyHeaderList);
  }

  void QueueWake() {
    if (WakeQueued || WakeList == nullptr) return;
    WakeQueued = true;
    WakeList->push_back(Self());
  }

  // Under mu, on the loop thread: the final response's headers are complete.
  void PublishLocked() {
    HeadersDone = true;
    StatusCode = CurCode;
    Status = std::move(CurStatus);
    Headers = std::move(CurHeaders);
    HeaderDeadline.reset();
    QueueWake();
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    std::string_view raw(p, len);
    std::lock_guard lk(t->Mu);
    if (t->HeadersDone) return len;  // trailers
    if (raw.starts_with("HTTP/")) {
      // A new response: after a redirect or an informational one, start over.
      t->CurHeaders.clear();
      std::tie(t->CurCode, t->CurStatus) = detail::ParseStatusLine(raw);
      return len;
    }
    if (raw == "\r\n" || raw == "\n") {
      const std::string* loc = FindHeader(t->CurHeaders, "Location");
      const bool followed = t->CurCode >= 300 && t->CurCode < 400 && t->CurCode != 304 &&
                            loc != nullptr && !loc->empty();
      if (t->CurCode >= 200) t->HeaderDeadline.reset();
      if (t->CurCode >= 200 && !followed) t->PublishLocked();
      return len;
    }
    if ((raw.front() == ' ' || raw.front() == '\t') && !t->CurHeaders.empty()) {
      t->CurHeaders.back().second += ' ';
      t->CurHeaders.back().second += TrimSpace(raw);
      return len;
    }
    auto colon = raw.find(':');
    if (colon == std::string_view::npos) return len;
    t->CurHeaders.emplace_back(std::string(TrimSpace(raw.substr(0, colon))),
                               std::string(TrimSpace(raw.substr(colon + 1))));
    return len;
  }

  static size_t OnBody(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    std::lock_guard lk(t->Mu);
    if (!t->HeadersDone) t->PublishLocked();
    if (t->Whole) {
      // Returning less than len ends the transfer; Wait answers what was kept. The body
      // of a failed reply is not read, even one let go before its headers came.
      if (t->StatusCode != 200) {
        t->Cut = true;
        return 0;
      }
      if (t->Settling) {
        t->SettledBytes += len;
        return t->SettledBytes <= kSettleBytes ? len : 0;
      }
      size_t take = std::min(len, t->WholeLimit - t->Buf.size());
      if (t->Budget) {
        const size_t granted = t->Budget->Take(take);
        t->OverBudget = granted < take;
        take = granted;
      }
      t->Buf.append(p, take);
      if (!t->OverBudget && t->Buf.size() < t->WholeLimit) return len;
      t->Cut = true;
      return 0;
    }
    if (!t->Buf.empty() && t->Buf.size() + len > kBodyBuffer) {
      // Full: curl keeps this chunk and stops reading the socket until resumed.
      t->Paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->Buf.append(p, len);
    t->QueueWake();
    return len;
  }

  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (type == CURLINFO_HEADER_OUT) {
      // The request has gone out: its response headers are due within the limit.
      t->HeaderDeadline = Clock::now() + kHeaderTimeout;
    } else if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Excess found")) {
      // libcurl's only sign of a body longer than its Content-Length. The rest of it would
      // be read as the next reply on this connection, so the connection must not go back
      // to the pool.
      t->Excess = true;
      curl_easy_setopt(t->Easy, CURLOPT_FORBID_REUSE, 1L);
    }
    return 0;
  }
};

namespace {
core::Status Configure(Transport::Transfer& t, const ProxyConfig& proxy);
}  // namespace

struct Transport::Loop {
  enum class Op { kAdd, kRemove, kResume };
  struct Cmd {
    Loop::Op Op;
    std::shared_ptr<Transfer> T;
  };

  ProxyConfig Proxy;
  std::mutex Mu;  // guards cmds, stopping and the multi pointer for wake-ups
  std::vector<Cmd> Cmds;
  bool Stopping = false;
  CURLM* Multi = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> Active;  // loop thread only
  std::vector<std::shared_ptr<Transfer>> Wake;                  // loop: readers to wake
  bool PoolUsed = false;                                        // loop
  Clock::time_point IdleSince;                                  // loop
  std::jthread Thread;

  static CURLM* NewMulti() {
    CURLM* m = curl_multi_init();
    if (m == nullptr) return nullptr;
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxPoolConns);
    return m;
  }

  void Post(Op op, std::shared_ptr<Transfer> t) {
    std::lock_guard lk(Mu);
    Cmds.push_back({op, std::move(t)});
    curl_multi_wakeup(Multi);
  }

  void Finish(const std::shared_ptr<Transfer>& t, std::optional<core::Error> failure) {
    if (t->Easy != nullptr) {
      curl_multi_remove_handle(Multi, t->Easy);
      Active.erase(t->Easy);
      curl_easy_cleanup(t->Easy);
      t->Easy = nullptr;
    }
    {
      std::lock_guard lk(t->Mu);
      if (t->Finished) return;
      t->Finished = true;
      if (failure) {
        t->Err = std::move(failure);
      } else if (!t->HeadersDone) {
        t->PublishLocked();
      }
      t->Cv.notify_all();
    }
  }

  void FlushWakes() {
    for (auto& t : Wake) {
      t->WakeQueued = false;
      t->Cv.notify_all();
    }
    Wake.clear();
  }

  void Handle(Cmd& c) {
    auto& t = c.T;
    switch (c.Op) {
      case Op::kAdd: {
        {
          std::lock_guard lk(t->Mu);
          if (t->RemoveRequested) {
            t->Finished = true;
            t->Cv.notify_all();
          }
        }
        if (t->Finished) return;
        if (curl_multi_add_handle(Multi, t->Easy) != CURLM_OK) {
          curl_easy_cleanup(t->Easy);
          t->Easy = nullptr;
          Finish(t, core::Error("cannot start the transfer"));
          return;
        }
        Active.emplace(t->Easy, t);
        PoolUsed = true;
        return;
      }
      case Op::kRemove:
        if (t->Easy == nullptr || !Active.contains(t->Easy)) return;
        if (t->Whole) {
          std::lock_guard lk(t->Mu);
          if (!t->HeadersDone || t->StatusCode == 200) {
            // Let it settle: stopping it halfway would close its connection.
            t->Settling = true;
            std::string().swap(t->Buf);
            t->SettleDeadline = Clock::now() + kSettleTime;
            return;
          }
        }
        Finish(t, core::Error("request abandoned"));
        return;
      case Op::kResume:
        if (t->Easy != nullptr && Active.contains(t->Easy))
          curl_easy_pause(t->Easy, CURLPAUSE_CONT);
        return;
    }
  }

  void Run() {
    for (;;) {
      std::vector<Cmd> batch;
      {
        std::lock_guard lk(Mu);
        if (Stopping) break;
        batch.swap(Cmds);
      }
      for (auto& c : batch) Handle(c);

      int running = 0;
      curl_multi_perform(Multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(Multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = Active.find(m->easy_handle);
        if (it == Active.end()) continue;
        auto t = it->second;
        CURLcode rc = m->data.result;
        std::optional<core::Error> failure;
        if (rc != CURLE_OK) {
          failure =
              core::Error(t->Errbuf[0] != '\0' ? StableMessage(t->Errbuf) : curl_easy_strerror(rc));
        } else if (t->Excess) {
          failure = core::Error("the body is longer than its declared Content-Length");
        }
        Finish(t, std::move(failure));
      }
      // After the finished ones are marked, so a small reply wakes its reader once.
      // Media bodies only (they have no overall limit): a JSON reply is read at once.
      const bool streaming = std::ranges::any_of(
          Wake, [](const auto& t) { return t->Easy != nullptr && !t->Req.Overall; });
      FlushWakes();
      if (streaming) {
        // A body is flowing in. Reading again at once would take each segment the site
        // sends on its own, and every such read wakes this thread at the sender's expense;
        // a short pause lets the segments collect, so one read takes several (as network
        // cards coalesce their interrupts). Finished replies and new requests never wait.
        bool posted;
        {
          std::lock_guard lk(Mu);
          posted = !Cmds.empty() || Stopping;
        }
        if (!posted) std::this_thread::sleep_for(kStreamNap);
      }

      auto now = Clock::now();
      long waitMs = 60'000;
      std::vector<std::shared_ptr<Transfer>> late;
      for (auto& [easy, t] : Active) {
        for (const auto& deadline : {t->HeaderDeadline, t->SettleDeadline}) {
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
        Finish(t, core::Error(t->Settling ? "request abandoned" : "timeout awaiting response headers"));

      if (Active.empty() && PoolUsed) {
        // libcurl closes an old idle connection only when it looks for one to reuse;
        // after a quiet spell, drop the whole pool so idle sockets do not linger.
        if (IdleSince == Clock::time_point()) IdleSince = now;
        if (now - IdleSince >= kIdleTimeout) {
          std::lock_guard lk(Mu);
          CURLM* fresh = NewMulti();
          if (fresh != nullptr) {
            curl_multi_cleanup(Multi);
            Multi = fresh;
            PoolUsed = false;
          }
        } else {
          auto ms =
              std::chrono::ceil<std::chrono::milliseconds>(IdleSince + kIdleTimeout - now).count();
          waitMs = std::min<long>(waitMs, static_cast<long>(ms));
        }
      } else if (!Active.empty()) {
        IdleSince = Clock::time_point();
      }
      curl_multi_poll(Multi, nullptr, 0, static_cast<int>(std::max<long>(waitMs, 1)), nullptr);
    }
    // Stopping: nothing may be left waiting.
    std::vector<std::shared_ptr<Transfer>> rest;
    for (auto& [e, t] : Active) rest.push_back(t);
    for (auto& t : rest) Finish(t, core::Error("transport closed"));
    std::lock_guard lk(Mu);
    for (auto& c : Cmds) Finish(c.T, core::Error("transport closed"));
    Cmds.clear();
  }
};

namespace {

core::Status Configure(Transport::Transfer& t, const ProxyConfig& proxy) {
  CURL* e = curl_easy_init();
  if (e == nullptr) return core::Fail(core::Error("cannot create a transfer"));
  t.Easy = e;
  const HTTPRequest& r = t.Req;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK;
  };
  set(CURLOPT_URL, r.URL.c_str());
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
  set(CURLOPT_USERAGENT, r.UserAgent.c_str());
  if (r.Overall) set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.Overall->count()));

  // Only the headers asked for: no default "Accept: */*", no Expect, and for the empty
  // POST no form Content-Type.
  bool hasAccept = false;
  for (const auto& h : r.Headers) {
    hasAccept = hasAccept || core::EqualFoldASCII(std::string_view(h).substr(0, 7), "Accept:");
    t.RequestHeaders = curl_slist_append(t.RequestHeaders, h.c_str());
  }
  if (!hasAccept) t.RequestHeaders = curl_slist_append(t.RequestHeaders, "Accept:");
  t.RequestHeaders = curl_slist_append(t.RequestHeaders, "Expect:");
  if (r.Method == "POST") {
    t.RequestHeaders = curl_slist_append(t.RequestHeaders, "Content-Type:");
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE, 0L);
    set(CURLOPT_POSTFIELDS, "");
  } else if (r.Method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, r.Method.c_str());
  }
  set(CURLOPT_HTTPHEADER, t.RequestHeaders);
  if (r.Gzip) set(CURLOPT_ACCEPT_ENCODING, "gzip");

  // The proxy for the request's scheme; an empty value turns libcurl's own lookup off.
  const std::string& p = r.URL.starts_with("https:") ? proxy.HTTPS : proxy.HTTP;
  set(CURLOPT_PROXY, p.c_str());
  if (!proxy.NoProxy.empty()) set(CURLOPT_NOPROXY, proxy.NoProxy.c_str());
  t.ProxyHeaderList = curl_slist_append(t.ProxyHeaderList, "Proxy-Connection:");
  set(CURLOPT_PROXYHEADER, t.ProxyHeaderList);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  set(CURLOPT_ERRORBUFFER, t.Errbuf);
  set(CURLOPT_HEADERFUNCTION, &Transport::Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &Transport::Transfer::OnBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_DEBUGFUNCTION, &Transport::Transfer::OnDebug);
  set(CURLOPT_DEBUGDATA, &t);
  set(CURLOPT_VERBOSE, 1L);
  if (!t.RequestHeaders || !t.ProxyHeaderList) ok = false;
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
  tr->loop_->Proxy = std::move(proxy);
  tr->loop_->Multi = Loop::NewMulti();
  if (tr->loop_->Multi == nullptr)
    return core::Fail(core::Error("init libcurl: cannot create the transfer pool"));
  auto thread = core::StartThread("start transfer loop", [l = tr->loop_.get()] { l->Run(); });
  if (!thread) {
    curl_multi_cleanup(tr->loop_->Multi);
    tr->loop_.reset();
    return core::Fail(thread.error());
  }
  tr->loop_->Thread = std::move(*thread);
  return tr;
}

Transport::~Transport() {
  if (!loop_) return;
  {
    std::lock_guard lk(loop_->Mu);
    loop_->Stopping = true;
    curl_multi_wakeup(loop_->Multi);
  }
  loop_->Thread.join();
  curl_multi_cleanup(loop_->Multi);
}

void Transport::Transfer::Begin() { Loop->Post(Loop::Op::kAdd, Self()); }
void Transport::Transfer::Abandon() { Loop->Post(Loop::Op::kRemove, Self()); }
void Transport::Transfer::Resume() { Loop->Post(Loop::Op::kResume, Self()); }

core::Result<std::shared_ptr<detail::Exchange>> detail::NewExchange(Transport::Loop& loop,
                                                                    HTTPRequest req) {
  auto t = std::make_shared<Transport::Transfer>();
  t->Req = std::move(req);
  t->Loop = &loop;
  t->WakeList = &loop.Wake;
  if (auto st = Configure(*t, loop.Proxy); !st) return core::Fail(st.error());
  return t;
}

namespace {

struct URLHandle {
  CURLU* H = curl_url();
  ~URLHandle() { curl_url_cleanup(H); }
  std::string Get(CURLUPart part) const {
    char* s = nullptr;
    if (curl_url_get(H, part, &s, 0) != CURLUE_OK || s == nullptr) return "";
    std::string out(s);
    curl_free(s);
    return out;
  }
};

}  // namespace

std::optional<std::string> NormalURL(std::string_view raw) {
  URLHandle u;
  if (u.H == nullptr) return std::nullopt;
  std::string s(raw);
  if (curl_url_set(u.H, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  std::string scheme = core::AsciiLower(u.Get(CURLUPART_SCHEME));
  if ((scheme != "http" && scheme != "https") || u.Get(CURLUPART_HOST).empty()) return std::nullopt;
  return u.Get(CURLUPART_URL);
}

}  // namespace onyx::api
