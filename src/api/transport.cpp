// The caller's side of the transport, the same on every platform: waiting for headers,
// pulling the body, waiting for a whole reply, and cancellation through the context.
#include "api/transport.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "api/exchange.hpp"
#include "core/text.hpp"

namespace onyx::api {

namespace detail {

namespace {

// Go-style spelling of the method in transport errors: Get "http://...": reason.
std::string MethodWord(const std::string& m) {
  std::string w = core::AsciiLower(m);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

}  // namespace

std::string Prefix(const HTTPRequest& r) { return MethodWord(r.Method) + " " + core::Quote(r.URL); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

const std::string* FindHeader(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (core::EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

std::pair<int, std::string> ParseStatusLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    line = sp == std::string_view::npos ? std::string_view() : TrimSpace(line.substr(sp + 1));
  }
  int code = 0;
  for (size_t i = 0; i < line.size() && i < 3 && line[i] >= '0' && line[i] <= '9'; ++i)
    code = code * 10 + (line[i] - '0');
  return {code, std::string(line)};
}

}  // namespace detail

using detail::Exchange;
using detail::FindHeader;
using detail::HeaderList;
using detail::Prefix;

namespace {

std::string FirstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Ending ctx ends the request: the caller's waits return at once with ctx's error, and
// the platform lets the request go.
core::Registration Watch(const core::Context& ctx, const std::shared_ptr<Exchange>& t) {
  return ctx.OnDone([t, ctx] {
    {
      std::lock_guard lk(t->Mu);
      t->CtxErr = ctx.Err();
      t->CtxEnded = true;
      t->RemoveRequested = true;
      t->Cv.notify_all();
    }
    t->Abandon();
  });
}

// The caller is done with t: the platform stops it unless it has ended already.
void Release(const std::shared_ptr<Exchange>& t) {
  bool open;
  {
    std::lock_guard lk(t->Mu);
    open = !t->Finished;
    t->RemoveRequested = true;
  }
  if (open) t->Abandon();
}

class BodyResponse final : public Response {
 public:
  BodyResponse(std::shared_ptr<Exchange> t, std::shared_ptr<Transport> owner,
               core::Registration reg)
      : t_(std::move(t)), owner_(std::move(owner)), reg_(std::move(reg)) {
    // Set before the platform published them and never changed since: no lock needed.
    status_ = t_->Status;
    code_ = t_->StatusCode;
    headers_ = t_->Headers;
    const std::string* enc = FindHeader(headers_, "Content-Encoding");
    const std::string* te = FindHeader(headers_, "Transfer-Encoding");
    const bool decoded =
        t_->Req.Gzip && enc != nullptr && !enc->empty() && !core::EqualFoldASCII(*enc, "identity");
    const bool chunked = te != nullptr && !te->empty() && !core::EqualFoldASCII(*te, "identity");
    if (decoded || chunked) {
      // The length on the wire is not the length the reader gets.
      std::erase_if(headers_, [&](const auto& kv) {
        return core::EqualFoldASCII(kv.first, "Content-Length") ||
               (decoded && core::EqualFoldASCII(kv.first, "Content-Encoding"));
      });
    } else if (const std::string* cl = FindHeader(headers_, "Content-Length")) {
      std::int64_t v = 0;
      bool ok = !cl->empty() && cl->size() <= 18;
      for (char c : *cl) ok = ok && c >= '0' && c <= '9' && (v = v * 10 + (c - '0'), true);
      if (ok) length_ = v;
    }
  }

  ~BodyResponse() override {
    reg_.Reset();
    Release(t_);
  }

  int StatusCode() const override { return code_; }
  const std::string& Status() const override { return status_; }
  std::optional<std::string> Header(std::string_view name) const override {
    if (const std::string* v = FindHeader(headers_, name)) return *v;
    return std::nullopt;
  }
  std::int64_t ContentLength() const override { return length_; }

  core::Result<size_t> Read(char* out, size_t n) override {
    if (n == 0) return 0;
    auto run = next(n);
    if (!run) return core::Fail(run.error());
    if (!run->empty()) std::memcpy(out, run->data(), run->size());
    return run->size();
  }

  core::Result<std::string_view> Next() override {
    return next(std::numeric_limits<size_t>::max());
  }

 private:
  // Up to max bytes of the block taken last, taking the next one when it is used up.
  core::Result<std::string_view> next(size_t max) {
    if (t_->CtxEnded) {
      std::lock_guard lk(t_->Mu);
      return core::Fail(*t_->CtxErr);
    }
    if (heldOff_ == held_.size()) {
      auto more = take();
      if (!more) return core::Fail(more.error());
      if (!*more) return std::string_view();
    }
    std::string_view run(held_.data() + heldOff_, std::min(max, held_.size() - heldOff_));
    heldOff_ += run.size();
    return run;
  }

  // Waits for body bytes and takes all that have arrived; false at the body's clean end.
  core::Result<bool> take() {
    bool resume = false;
    {
      std::unique_lock lk(t_->Mu);
      t_->Cv.wait(lk, [&] { return !t_->Buf.empty() || t_->Finished || t_->CtxErr; });
      if (t_->CtxErr) return core::Fail(*t_->CtxErr);
      if (t_->Buf.empty()) {
        if (t_->Err) return core::Fail(core::Wrapf(*t_->Err, "read response body"));
        return false;
      }
      held_.clear();
      held_.swap(t_->Buf);
      heldOff_ = 0;
      // The platform's buffer is empty again: a paused transfer may go on at once.
      resume = std::exchange(t_->Paused, false);
    }
    if (resume) t_->Resume();
    return true;
  }

  std::shared_ptr<Exchange> t_;
  std::shared_ptr<Transport> owner_;  // keeps the platform's machinery alive while the body is open
  core::Registration reg_;
  int code_ = 0;
  std::string status_;
  HeaderList headers_;
  std::int64_t length_ = -1;
  std::string held_;  // the block taken from the platform; held_[heldOff_..] not yet handed out
  size_t heldOff_ = 0;
};

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  // libcurl on its own ignores upper-case HTTP_PROXY (a guard for CGI programs, where a
  // request header can set it); a desktop program takes the standard names as set.
  return ProxyConfig{
      .HTTP = FirstEnv({"HTTP_PROXY", "http_proxy"}),
      .HTTPS = FirstEnv({"HTTPS_PROXY", "https_proxy"}),
      .NoProxy = FirstEnv({"NO_PROXY", "no_proxy"}),
  };
}

core::Result<std::unique_ptr<Response>> Transport::Do(const core::Context& ctx, HTTPRequest req) {
  const std::string prefix = Prefix(req);
  if (auto e = ctx.Err()) return core::Fail(core::Error::Wrap(prefix, *e));
  auto made = detail::NewExchange(*loop_, std::move(req));
  if (!made) return core::Fail(core::Error::Wrap(prefix, made.error()));
  std::shared_ptr<Exchange> t = std::move(*made);
  core::Registration reg = Watch(ctx, t);
  t->Begin();

  std::unique_lock lk(t->Mu);
  t->Cv.wait(lk, [&] { return t->HeadersDone || t->Finished || t->CtxErr; });
  if (t->CtxErr) return core::Fail(core::Error::Wrap(prefix, *t->CtxErr));
  if (!t->HeadersDone)
    return core::Fail(core::Error::Wrap(prefix, t->Err.value_or(core::Error("no response"))));
  lk.unlock();
  return std::make_unique<BodyResponse>(t, shared_from_this(), std::move(reg));
}

struct PendingReply::Impl {
  std::shared_ptr<Exchange> T;
  std::shared_ptr<Transport> Owner;  // keeps the platform's machinery alive while the request runs
  core::Registration Reg;
  std::optional<core::Error> Failed;  // the request never started
};

PendingReply::PendingReply(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PendingReply::~PendingReply() {
  impl_->Reg.Reset();
  if (impl_->T) Release(impl_->T);
}

WholeReply PendingReply::Wait() {
  WholeReply r;
  if (impl_->Failed) {
    r.Failure = std::move(impl_->Failed);
    return r;
  }
  auto& t = impl_->T;
  std::unique_lock lk(t->Mu);
  t->Cv.wait(lk, [&] { return t->Finished || t->CtxErr; });
  r.HeadersDone = t->HeadersDone;
  r.Code = t->StatusCode;
  r.Status = t->Status;
  if (t->CtxErr) {
    // As Do and a response's Read answer it: before the headers with the request named.
    r.Failure = r.HeadersDone ? *t->CtxErr : core::Error::Wrap(Prefix(t->Req), *t->CtxErr);
    return r;
  }
  r.Body = std::move(t->Buf);
  r.OverBudget = t->OverBudget;
  // A body stopped at the limit has no fault to tell.
  if (!t->Cut && t->Err) {
    r.Failure = r.HeadersDone ? core::Wrapf(*t->Err, "read response body")
                              : core::Error::Wrap(Prefix(t->Req), *t->Err);
  }
  return r;
}

std::unique_ptr<PendingReply> Transport::Start(const core::Context& ctx, HTTPRequest req,
                                               size_t bodyLimit,
                                               std::shared_ptr<BodyBudget> budget) {
  auto impl = std::make_unique<PendingReply::Impl>();
  const std::string prefix = Prefix(req);
  if (auto e = ctx.Err()) {
    impl->Failed = core::Error::Wrap(prefix, *e);
  } else if (auto made = detail::NewExchange(*loop_, std::move(req)); !made) {
    impl->Failed = core::Error::Wrap(prefix, made.error());
  } else {
    auto& t = *made;
    t->Whole = true;
    t->WholeLimit = bodyLimit;
    t->Budget = std::move(budget);
    impl->T = t;
    impl->Owner = shared_from_this();
    impl->Reg = Watch(ctx, t);
    t->Begin();
  }
  return std::unique_ptr<PendingReply>(new PendingReply(std::move(impl)));
}

}  // namespace onyx::api
