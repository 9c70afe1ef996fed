#include "api/client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "api/decode.hpp"
#include "api/transport.hpp"
#include "core/serial.hpp"
#include "core/text.hpp"

namespace onyx::api {

namespace {

// The json client's limit for a whole exchange; media requests have none.
constexpr std::chrono::milliseconds kJSONTimeout = std::chrono::seconds(20);
constexpr int kMaxPages = 1000;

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

// libcurl's parser takes "http:///x" as host "x"; the authority must really be there.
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
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    size_t h = std::hash<std::string_view>{}(id);
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.index == 0) {
        s = {h, ++count_};
        return true;
      }
      if (s.hash == h && tracks_[s.index - 1].ID == id) return false;
    }
  }

 private:
  struct Slot {
    size_t hash = 0;
    size_t index = 0;  // 1 + position in tracks_; 0 when free
  };

  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.index == 0) continue;
      size_t i = s.hash & (slots_.size() - 1);
      while (slots_[i].index != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  const std::vector<Track>& tracks_;
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// Builds the result from checked pages on a thread of its own, in page order: decoding a
// page's tracks, dropping invalid and repeated identifiers and showing the observer what
// the page added all overlap the request for the next page.
class PageAssembler {
 public:
  explicit PageAssembler(const Client::PageFn& onPage) : onPage_(onPage), seen_(result_) {}

  // Queues a page; waits while several are already waiting, so a slow observer holds the
  // fetch back instead of piling up bodies.
  void Add(int number, tracksPage page) {
    worker_.Post(job(number, std::move(page)), kMaxWaiting);
  }

  // Queues a page when there is room without waiting; otherwise answers the page back.
  std::optional<tracksPage> TryAdd(int number, tracksPage page) {
    auto j = job(number, std::move(page));
    if (worker_.TryPost(j, kMaxWaiting)) return std::nullopt;
    return std::move(*j.target<Job>()->page);
  }

  // Waits for every queued page and answers the result.
  core::Result<std::vector<Track>> Finish() {
    worker_.Drain();
    if (err_) return core::Fail(*err_);
    return std::move(result_);
  }

 private:
  static constexpr size_t kMaxWaiting = 4;

  struct Job {
    PageAssembler* self;
    int number;
    std::shared_ptr<tracksPage> page;
    void operator()() const {
      if (self->err_) return;
      if (auto st = self->add(std::move(*page)); !st)
        self->err_ = core::Wrapf(st.error(), "fetch tracks page {}", number);
    }
  };
  std::function<void()> job(int number, tracksPage page) {
    return Job{this, number, std::make_shared<tracksPage>(std::move(page))};
  }

  core::Status add(tracksPage p) {
    size_t before = result_.size();
    for (auto& t : p.Tracks) {
      if (!ValidID(t.ID) || !seen_.Insert(t.ID)) continue;
      result_.push_back(std::move(t));
    }
    if (onPage_ && result_.size() > before)
      onPage_(std::span<const Track>(result_).subspan(before));
    return {};
  }

  const Client::PageFn& onPage_;
  // The worker's alone until Finish has drained it.
  std::optional<core::Error> err_;
  std::vector<Track> result_;
  SeenIDs seen_;
  core::SerialWorker worker_;  // last: it stops before the state its jobs use goes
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
  URLHandle u;
  if (u.h == nullptr) return invalid();
  std::string raw(baseURL);
  if (raw.find('\0') != std::string::npos || !HasAuthority(raw)) return invalid();
  if (curl_url_set(u.h, CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return invalid();
  std::string scheme = core::AsciiLower(u.Get(CURLUPART_SCHEME));
  if ((scheme != "http" && scheme != "https") || u.Get(CURLUPART_HOST).empty()) return invalid();
  if (!SafeHeaderValue(userAgent))
    return core::Fail(core::Errorf("invalid user agent {}", core::Quote(userAgent)));

  auto transport = Transport::Create(ProxyConfig::FromEnvironment());
  if (!transport) return core::Fail(transport.error());

  std::shared_ptr<Client> c(new Client());
  c->baseURL_ = u.Get(CURLUPART_URL);
  while (c->baseURL_.ends_with('/')) c->baseURL_.pop_back();
  c->userAgent_ = std::string(userAgent);
  c->transport_ = std::move(*transport);
  return c;
}

Client::~Client() = default;

HTTPRequest Client::newRequest(std::string method, std::string_view path) const {
  HTTPRequest r;
  r.method = std::move(method);
  r.url = baseURL_ + std::string(path);
  r.userAgent = userAgent_;
  return r;
}

core::Result<std::vector<Track>> Client::FetchAllTracks(const core::Context& ctx,
                                                        const PageFn& onPage) const {
  // The next page is asked for only once this one is known to be whole and valid, and
  // to say that more follow; the rest of its work goes to the assembler meanwhile. The
  // check runs on the transport's own thread, straight after the page's last byte, so
  // no thread hand-off comes between one page and the next request.
  auto request = [this](int page) {
    HTTPRequest req = newRequest("GET", fmt::format("/api/tracks?sort=newest&page={}", page));
    req.headers.push_back("Accept: application/json");
    req.gzip = true;
    req.overall = kJSONTimeout;
    return req;
  };
  PageAssembler assembler(onPage);
  int page = 1;
  bool tooMany = false;
  auto st = transport_->Chain(
      ctx, request(page), kMaxJSONBody, [&](WholeReply&& r) -> core::Result<ChainNext> {
        if (!r.headersDone) return core::Fail(*r.failure);
        if (r.code != 200) return core::Fail(core::Errorf("unexpected status {}", r.status));
        const bool capped = r.body.size() >= kMaxJSONBody;
        Body body{std::move(r.body), capped, std::move(r.failure)};
        tracksPage checked;
        if (auto st = DecodeBody(body, checked); !st) return core::Fail(st.error());
        const bool more = checked.HasMore && !checked.Tracks.empty();
        ChainNext next;
        if (auto full = assembler.TryAdd(page, std::move(checked))) {
          // The assembler is behind: the page waits for room on the caller's thread.
          next.first = [&assembler, number = page,
                        held = std::make_shared<tracksPage>(std::move(*full))] {
            assembler.Add(number, std::move(*held));
          };
        }
        if (!more) return next;
        if (page == kMaxPages) {
          tooMany = true;
          return next;
        }
        next.request = request(++page);
        return next;
      });
  if (!st) return core::Fail(core::Wrapf(st.error(), "fetch tracks page {}", page));
  if (tooMany)
    return core::Fail(core::Errorf("fetch tracks: more than {} pages, giving up", kMaxPages));
  return assembler.Finish();
}

core::Result<bool> Client::ReportPlay(const core::Context& ctx, std::string_view id) const {
  if (!ValidID(id)) return core::Fail(core::Errorf("invalid track id {}", core::Quote(id)));
  HTTPRequest req = newRequest("POST", "/api/tracks/" + std::string(id) + "/play");
  req.gzip = true;
  req.overall = kJSONTimeout;
  auto resp = transport_->Do(ctx, std::move(req));
  if (!resp) return core::Fail(resp.error());
  if ((*resp)->StatusCode() != 200)
    return core::Fail(core::Errorf("report play: unexpected status {}", (*resp)->Status()));
  playAnswer answer;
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
    req.headers.push_back("Range: " + std::string(range));
  }
  // A byte range counts in the stored bytes, so gzip is asked for only without one.
  req.gzip = range.empty();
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
