#include "shell/browser/bridge.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/task_group.hpp"
#include "core/text.hpp"
#include "fsutil/fsutil.hpp"
#include "net/event_stream.hpp"
#include "shell/assets.hpp"
#include "shell/browser/system.hpp"
#include "shell/calls.hpp"

namespace onyx::shell::browser {

namespace {

// How long the bridge waits for calls in flight at the end, and then for start-up.
constexpr auto kStopTimeout = std::chrono::seconds(2);

// The port a port file holds: 1 to 65535 in decimal, a line end allowed; nothing else.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The last run's port when it can be had, else a free one, which the file then keeps.
core::Result<net::Listener> ListenKeepingThePort(const std::filesystem::path& portFile) {
  std::optional<std::uint16_t> last;
  if (!portFile.empty()) {
    bool missing = false;
    auto text = fsutil::ReadWholeFile(portFile, missing);
    if (!text) {
      log::Printf("bridge: read port: {}", text.error().Message());
    } else if (!missing && !(last = ParsePort(*text))) {
      log::Printf("bridge: {} holds no port, taking a new one", portFile.string());
    }
  }
  if (last) {
    auto l = net::Listener::Listen("127.0.0.1", *last);
    if (l) return l;
    log::Printf("bridge: port {} of the last run is not free ({}), taking a new one", *last,
                l.error().Message());
  }
  auto l = net::Listener::Listen("127.0.0.1");
  if (l && !portFile.empty()) {
    if (auto st = fsutil::WriteFileAtomic(portFile, std::to_string(l->Port()) + "\n", 0644); !st)
      log::Printf("bridge: keep port: {}", st.error().Message());
  }
  return l;
}

// The fields of a JSON reply of size bytes, and its status line.
void BeginJSON(net::ResponseWriter& w, int status, size_t size) {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Content-Length", std::to_string(size));
  w.WriteHeader(status);
}

// The body is written in parts, so a catalogue-sized result goes out without a copy.
void ReplyJSON(net::ResponseWriter& w, int status, std::initializer_list<std::string_view> body) {
  size_t n = 0;
  for (auto part : body) n += part.size();
  BeginJSON(w, status, n);
  (void)w.Write(std::span(body.begin(), body.size()));
}

void ReplyJSON(net::ResponseWriter& w, int status, const CallAnswer& a) {
  ReplyJSON(w, status, {a.Head, a.Result, a.Tail});
}

}  // namespace

Bridge::Bridge(app::Bindings& b) : bindings_(b) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

core::Result<std::unique_ptr<Bridge>> Bridge::Start(app::Bindings& bindings,
                                                    const std::filesystem::path& portFile) {
  std::unique_ptr<Bridge> b(new Bridge(bindings));
  b->token_ = core::RandomHex(16);
  net::Options o;
  Bridge* self = b.get();
  o.Handler = [self](net::ResponseWriter& w, net::Request& r) { self->serve(w, r); };
  o.OnServeError = [](const core::Error& e) {
    log::Printf("bridge: server stopped: {}", e.Message());
  };
  // The address is fixed before the first request can arrive, since serve() checks it.
  auto listener = ListenKeepingThePort(portFile);
  if (!listener) return core::Fail(core::Error::Wrap("bridge", listener.error()));
  b->host_ = listener->Addr();
  auto srv = net::Server::Serve(std::move(*listener), std::move(o));
  if (!srv) return core::Fail(core::Error::Wrap("bridge", srv.error()));
  b->srv_ = std::move(*srv);
  return b;
}

Bridge::~Bridge() {
  {
    std::lock_guard lk(alive_->mu);
    alive_->yes = false;
  }
  cancel_();
  if (srv_) srv_->Close();
  srv_.reset();
}

std::string Bridge::PageURL() const { return "http://" + host_ + "/" + token_ + "/"; }

void Bridge::serve(net::ResponseWriter& w, net::Request& r) {
  // A page of another origin must not reach us by a name that resolves here.
  if (r.Host != host_) return net::ReplyError(w, 403, "forbidden");
  std::string_view path = r.Path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto slash = path.find('/');
  std::string_view token = path.substr(0, slash);
  if (!core::ConstantTimeEqual(token, token_)) return net::ReplyError(w, 404, "404 page not found");
  if (slash == std::string_view::npos) {
    // "/TOKEN" alone: the page's relative URLs need the closing slash.
    w.Headers().Set("Location", "/" + token_ + "/");
    return net::ReplyError(w, 301, "moved permanently");
  }
  std::string_view rest = path.substr(slash + 1);

  if (rest.starts_with("call/")) {
    if (r.Method != "POST") {
      w.Headers().Set("Allow", "POST");
      return net::ReplyError(w, 405, "method not allowed");
    }
    // Browsers send Origin with every POST; another origin's page is refused.
    if (auto origin = r.Headers.Get("Origin"); origin && *origin != "http://" + host_) {
      return net::ReplyError(w, 403, "forbidden");
    }
    return serveCall(w, r, rest.substr(5));
  }
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.Headers().Set("Allow", "GET, HEAD");
    return net::ReplyError(w, 405, "method not allowed");
  }
  if (rest == "events") return serveEvents(w, r);

  const Asset* a = FindAsset(rest);
  if (a == nullptr) return net::ReplyError(w, 404, "404 page not found");
  for (auto [name, value] : PageHeaders(*a)) w.Headers().Set(name, value);
  w.Headers().Set("Content-Length", std::to_string(a->data.size()));
  w.WriteHeader(200);
  (void)w.Write(a->data);
}

void Bridge::serveCall(net::ResponseWriter& w, net::Request& r, std::string_view op) {
  if (r.ContentLength > static_cast<std::int64_t>(kMaxCallBody)) {
    return ReplyJSON(w, 400, EncodeCallError("request body too large"));
  }
  auto body = r.ReadBody(kMaxCallBody);
  if (!body) return ReplyJSON(w, 400, EncodeCallError(body.error().Message()));
  app::CallOutcome out = bindings_.Call(op, *body);
  switch (out.kind) {
    case app::CallOutcome::Kind::kOK:
    case app::CallOutcome::Kind::kError:
      return ReplyJSON(w, 200, EncodeCallAnswer(out));
    case app::CallOutcome::Kind::kBadCall:
      return ReplyJSON(w, 400, EncodeCallAnswer(out));
    case app::CallOutcome::Kind::kInternal:
      log::Printf("bridge: {}", out.error);
      return ReplyJSON(w, 500, EncodeCallAnswer(out));
  }
}

void Bridge::serveEvents(net::ResponseWriter& w, net::Request& r) {
  auto sub = std::make_shared<Subscriber>();
  {
    std::lock_guard lk(subsMu_);
    subs_.insert(sub);
  }
  struct Unsubscribe {
    Bridge* b;
    std::shared_ptr<Subscriber> s;
    ~Unsubscribe() {
      std::lock_guard lk(b->subsMu_);
      b->subs_.erase(s);
    }
  } unsub{this, sub};

  w.Headers().Set("X-Content-Type-Options", "nosniff");
  net::EventStream events(w);
  if (r.Method == "HEAD") return;
  if (!events.Opened() || !events.Comment("connected")) return;

  auto wake = [sub] {
    std::lock_guard lk(sub->mu);
    sub->cv.notify_all();
  };
  auto reg1 = r.Ctx.OnDone(wake);
  auto reg2 = ctx_.OnDone(wake);
  for (;;) {
    std::deque<Event> batch;
    {
      std::unique_lock lk(sub->mu);
      // A comment now and then finds connections whose reader has gone.
      sub->cv.wait_for(lk, std::chrono::seconds(15),
                       [&] { return !sub->queue.empty() || r.Ctx.Done() || ctx_.Done(); });
      if (r.Ctx.Done() || ctx_.Done()) return;
      batch.swap(sub->queue);
    }
    if (batch.empty() && !events.Comment("ping")) return;
    for (const auto& e : batch) {
      if (!events.Send(e.name, e.payloadJSON)) return;
    }
  }
}

void Bridge::EmitEvent(std::string_view name, const std::string& payloadJSON) {
  std::lock_guard lk(subsMu_);
  for (const auto& s : subs_) {
    std::lock_guard sl(s->mu);
    s->queue.push_back(Event{std::string(name), payloadJSON});
    s->cv.notify_all();
  }
}

void Bridge::OpenURL(const std::string& url) {
  if (opener_) return opener_(url);
  // Only web addresses: the system's opener would also run a program or open a file.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    log::Printf("open {}: not a web address", url);
    return;
  }
  // A failure may be known only once the bridge is gone, when the logger may be going too.
  sys::OpenInBrowser(url, [alive = alive_](const std::string& line) {
    std::lock_guard lk(alive->mu);
    if (alive->yes) log::Line(line);
  });
}

void Bridge::Stop(const core::Context& ctx) {
  cancel_();
  if (!srv_) return;
  if (!srv_->Shutdown(ctx)) srv_->Close();
}

void BlockStopSignals() { sys::HoldStopRequests(); }

int Run(app::Bindings& bindings, bool open) {
  // Held for this thread from here on, also when main has not done so already.
  sys::HoldStopRequests();
  // The page URL and any reason to end go to the console we were started from.
  sys::UseParentConsole();

  // Browser mode has no single-instance channel: a second process on the same data just ends.
  if (!bindings.ClaimDataFolder()) return 1;
  const std::filesystem::path config = bindings.ConfigFolder();
  auto bridge = Bridge::Start(bindings, config.empty() ? config : config / kPortFileName);
  if (!bridge) {
    log::Printf("browser bridge: {}", bridge.error().Message());
    return 1;
  }
  Bridge& b = **bridge;
  std::cout << b.PageURL() << std::endl;
  if (open) b.OpenURL(b.PageURL());

  auto [shellCtx, cancelShell] = core::WithCancel(core::Context::Background());
  // Start-up may take long (a slow disk); a stop request does not wait for it.
  core::TaskGroup startup;
  if (auto st = startup.Start([&bindings, &b, ctx = shellCtx] { bindings.Startup(ctx, &b); });
      !st) {
    log::Printf("browser bridge: start-up: {}", st.error().Message());
  }

  sys::WaitForStopRequest();
  // The stop hook acts on whatever start-up has built so far. The bridge stops after it,
  // so a call in flight still gets its answer.
  bindings.Shutdown();
  sys::StopDone();
  auto [stopCtx, cancelStop] = core::WithTimeout(core::Context::Background(), kStopTimeout);
  b.Stop(stopCtx);
  cancelStop();
  cancelShell();

  if (!startup.JoinAllFor(kStopTimeout)) {
    // Stuck in a call that no cancellation reaches. The stop hook has run, so nothing is
    // left to save: end here rather than unwind what that thread still uses.
    log::Line("browser bridge: start-up has not ended; exiting without it");
    std::_Exit(0);
  }
  return 0;
}

}  // namespace onyx::shell::browser
