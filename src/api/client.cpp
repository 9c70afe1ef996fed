#include "api/client.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include "api/decode.hpp"
#include "api/transport.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"

namespace onyx::api {

namespace {

// The json client's limit for a whole exchange; media requests have none.
constexpr std::chrono::milliseconds kJSONTimeout = std::chrono::seconds(20);
constexpr int kMaxPages = 1000;
// Page requests kept in flight: a load costs about one round trip per this many pages.
constexpr size_t kPagesAhead = 8;
// Pages asked for and not yet taken, in flight or come: a slow page holds up the taking,
// not the asking, until this many wait behind it.
constexpr size_t kPagesBuffered = 2 * kPagesAhead;
// A whole catalogue is far below these; a site past them is broken or hostile, and the
// load fails rather than take the machine's memory.
constexpr size_t kMaxCatalogueBytes = 64 * 1024 * 1024;
constexpr size_t kMaxTracks = 100'000;

// Some parsers take "http:///x" as host "x"; the authority must really be there.
bool HasAuthority(std::string_view raw) {
  auto p = raw.find("://");
  if (p == std::string_view::npos) return false;
  auto rest = raw.substr(p + 3);
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

// The identifiers already in a result, as indices into it. A catalogue has thousands of
// tracks; a flat table with power-of-two probing keeps this step well below the cost of
// decoding the pages, which a node-per-entry set does not.
class SeenIDs {
 public:
  explicit SeenIDs(const std::vector<Track>& tracks) : tracks_(tracks), slots_(1024) {}

  // True when no earlier track has id; the caller then appends it as tracks_[count].
  bool Insert(const std::string& id) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t h = std::hash<std::string_view>{}(id);
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.Index == 0) {
        s = {h, ++count_};
        return true;
      }
      if (s.Hash == h && tracks_[s.Index - 1].ID == id) return false;
    }
  }

 private:
  struct Slot {
    size_t Hash = 0;
    size_t Index = 0;  // 1 + position in tracks_; 0 when free
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.Index == 0) continue;
      size_t i = s.Hash & (slots_.size() - 1);
      while (slots_[i].Index != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  const std::vector<Track>& tracks_;
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// A header value must not be able to end the header early.
bool SafeHeaderValue(std::string_view v) {
  return v.find_first_of("\r\n", 0) == std::string_view::npos &&
         v.find('\0') == std::string_view::npos;
}

}  // namespace

const core::Error& ErrNotFound() {
  static const core::Error e = core::Error::Sentinel("not found on server");
  return e;
}

core::Result<std::shared_ptr<Client>> Client::New(std::string_view baseURL,
                                                  std::string_view userAgent) {
  auto invalid = [&] {
    return core::Fail(core::Errorf("invalid base URL {}", core::Quote(baseURL)));
  };
  if (baseURL.find('\0') != std::string_view::npos || !HasAuthority(baseURL)) return invalid();
  std::optional<std::string> url = NormalURL(baseURL);
  if (!url) return invalid();
  if (!SafeHeaderValue(userAgent))
    return core::Fail(core::Errorf("invalid user agent {}", core::Quote(userAgent)));

  auto transport = Transport::Create(ProxyConfig::FromEnvironment());
  if (!transport) return core::Fail(transport.error());

  std::shared_ptr<Client> c(new Client());
  c->baseURL_ = std::move(*url);
  while (c->baseURL_.ends_with('/')) c->baseURL_.pop_back();
  c->userAgent_ = std::string(userAgent);
  c->transport_ = std::move(*transport);
  return c;
}

Client::~Client() = default;

HTTPRequest Client::newRequest(std::string method, std::string_view path) const {
  HTTPRequest r;
  r.Method = std::move(method);
  r.URL = baseURL_ + std::string(path);
  r.UserAgent = userAgent_;
  return r;
}

core::Result<std::vector<Track>> Client::FetchAllTracks(const core::Context& ctx) const try {
  auto request = [this](int page) {
    HTTPRequest req = newRequest("GET", fmt::format("/api/tracks?sort=newest&page={}", page));
    req.Headers.push_back("Accept: application/json");
    req.Gzip = true;
    req.Overall = kJSONTimeout;
    return req;
  };
  // Later pages are asked for before earlier ones have come, and each is waited for and
  // decoded on a thread of its own, so the pages that have come are decoded side by side
  // while later ones are on the way; a new page is asked for as soon as any has come, not
  // only the next in order. The answers are taken in page order, so the result is that of
  // asking one page at a time. Whatever is still in flight when the fetch ends,
  // well or not, is cancelled and its outcome dropped. Bodies draw on the load's byte
  // budget as they arrive, so the pages in flight count against it too.
  auto budget = std::make_shared<BodyBudget>(kMaxCatalogueBytes);
  auto [fetchCtx, cancel] = core::WithCancel(ctx);
  // A page on its way: its answer, and the thread that waits for it and decodes it.
  struct PageInFlight {
    std::future<core::Result<TracksPage>> Answer;
    std::jthread Thread;  // joined when the page is dropped
  };
  std::deque<PageInFlight> ahead;
  // Pages whose thread is done (answered and decoded, or failed), to keep kPagesAhead in
  // flight whichever of them comes first.
  struct Done {
    std::mutex Mu;
    std::condition_variable Cv;
    int Pages = 0;
  };
  auto done = std::make_shared<Done>();
  // Declared after ahead, so it runs first: the pages still in flight end at once, and
  // their threads are done by the time ahead is gone.
  struct EndFetch {
    core::CancelFunc& Cancel;
    ~EndFetch() { Cancel(); }
  } endFetch{cancel};
  auto fetchPage = [&](int page) {
    std::shared_ptr<PendingReply> pending =
        transport_->Start(fetchCtx, request(page), kMaxJSONBody, budget);
    std::packaged_task<core::Result<TracksPage>()> decode(
        [page, pending]() -> core::Result<TracksPage> {
          auto fail = [page](const core::Error& e) {
            return core::Fail(core::Wrapf(e, "fetch tracks page {}", page));
          };
          WholeReply r = pending->Wait();
          if (!r.HeadersDone) return fail(*r.Failure);
          if (r.Code != 200) return fail(core::Errorf("unexpected status {}", r.Status));
          if (r.OverBudget)
            return core::Fail(core::Errorf("fetch tracks: more than {} MiB of pages, giving up",
                                           kMaxCatalogueBytes >> 20));
          const bool capped = r.Body.size() >= kMaxJSONBody;
          TracksPage p;
          auto st = DecodeBody(Body{std::move(r.Body), capped, std::move(r.Failure)}, p);
          if (!st) return fail(st.error());
          return p;
        });
    PageInFlight next{decode.get_future(), {}};
    auto thread = core::StartThread("fetch tracks", [decode = std::move(decode), done]() mutable {
      decode();
      {
        std::lock_guard lk(done->Mu);
        ++done->Pages;
      }
      done->Cv.notify_all();
    });
    if (!thread) return core::Result<PageInFlight>(core::Fail(thread.error()));
    next.Thread = std::move(*thread);
    return core::Result<PageInFlight>(std::move(next));
  };
  int requested = 0;
  std::vector<Track> result;
  SeenIDs seen(result);
  auto inFlight = [&] {
    std::lock_guard lk(done->Mu);
    return static_cast<size_t>(requested - done->Pages);
  };
  for (int page = 1;; ++page) {
    for (;;) {
      while (inFlight() < kPagesAhead && ahead.size() < kPagesBuffered && requested < kMaxPages) {
        auto next = fetchPage(++requested);
        if (!next) return core::Fail(next.error());
        ahead.push_back(std::move(*next));
      }
      // Until the next page in order is ready, or another can be asked for.
      std::unique_lock lk(done->Mu);
      done->Cv.wait(lk, [&] {
        return ahead.front().Answer.wait_for(std::chrono::seconds(0)) ==
                   std::future_status::ready ||
               (static_cast<size_t>(requested - done->Pages) < kPagesAhead &&
                ahead.size() < kPagesBuffered && requested < kMaxPages);
      });
      if (ahead.front().Answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        break;
    }
    auto p = ahead.front().Answer.get();
    ahead.pop_front();
    if (!p) return core::Fail(p.error());
    for (auto& t : p->Tracks) {
      if (!ValidID(t.ID) || !seen.Insert(t.ID)) continue;
      if (result.size() == kMaxTracks)
        return core::Fail(core::Errorf("fetch tracks: more than {} tracks, giving up", kMaxTracks));
      result.push_back(std::move(t));
    }
    if (!p->HasMore || p->Tracks.empty()) return result;
    if (page == kMaxPages)
      return core::Fail(core::Errorf("fetch tracks: more than {} pages, giving up", kMaxPages));
  }
} catch (const std::bad_alloc&) {
  return core::Fail(core::Error("fetch tracks: out of memory"));
}

core::Result<bool> Client::ReportPlay(const core::Context& ctx, std::string_view id) const {
  if (!ValidID(id)) return core::Fail(core::Errorf("invalid track id {}", core::Quote(id)));
  HTTPRequest req = newRequest("POST", "/api/tracks/" + std::string(id) + "/play");
  req.Gzip = true;
  req.Overall = kJSONTimeout;
  auto resp = transport_->Do(ctx, std::move(req));
  if (!resp) return core::Fail(resp.error());
  if ((*resp)->StatusCode() != 200)
    return core::Fail(core::Errorf("report play: unexpected status {}", (*resp)->Status()));
  PlayAnswer answer;
  Response& body = **resp;
  auto st = DecodeFirstValue([&body](char* buf, size_t n) { return body.Read(buf, n); }, answer);
  if (!st) return core::Fail(core::Wrapf(st.error(), "report play: decode response"));
  return answer.Counted;
}

core::Result<std::string> Client::mediaPath(std::string_view kind, std::string_view id) {
  if (!ValidID(id)) return core::Fail(core::Errorf("invalid track id {}", core::Quote(id)));
  if (kind == kAudio) return "/api/stream/" + std::string(id);
  if (kind == kCover) return "/api/cover/" + std::string(id);
  return core::Fail(core::Errorf("unknown media kind {}", core::Quote(kind)));
}

core::Result<std::unique_ptr<Response>> Client::OpenMedia(const core::Context& ctx,
                                                          std::string_view kind,
                                                          std::string_view id,
                                                          std::string_view range) const {
  auto path = mediaPath(kind, id);
  if (!path) return core::Fail(path.error());
  HTTPRequest req = newRequest("GET", *path);
  if (!range.empty()) {
    if (!SafeHeaderValue(range))
      return core::Fail(core::Errorf("invalid Range header value {}", core::Quote(range)));
    req.Headers.push_back("Range: " + std::string(range));
  }
  // A byte range counts in the stored bytes, so gzip is asked for only without one.
  req.Gzip = range.empty();
  auto resp = transport_->Do(ctx, std::move(req));
  if (!resp) return core::Fail(resp.error());
  int code = (*resp)->StatusCode();
  if (code == 200 || code == 206) return std::move(*resp);
  // A range past the end is an answer, not a failure: the caller passes it on.
  if (code == 416 && !range.empty()) return std::move(*resp);
  if (code == 404) return core::Fail(ErrNotFound());
  return core::Fail(core::Errorf("open {} {}: unexpected status {}", kind, id, (*resp)->Status()));
}

}  // namespace onyx::api
