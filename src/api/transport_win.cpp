// The transport on WinHTTP in asynchronous mode: the system's connection pool, proxy
// settings and certificate store. WinHTTP's own threads report each step through one
// status callback, which starts the next; the caller's side (transport.cpp) waits on the
// request's state as it does for every platform.
//
// Redirects are followed here rather than by WinHTTP, so that the methods, the limit and
// the schemes allowed are the same as on every platform. gzip is undone with zlib as the
// body streams in. Time limits are kept by one timer thread per transport.
//
// A request handle is used only between Enter and Leave, and closed only when no call on
// it is running: a handle closed while another thread is about to use it could be reused
// by a new request in between. Calls in asynchronous mode return at once, so a close
// waits for no more than that.
#include "api/transport.hpp"

#include <windows.h>
// after windows.h, whose types they use
#include <shlwapi.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "api/exchange.hpp"
#include "api/proxy.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"

namespace onyx::api {

using Clock = std::chrono::steady_clock;
using core::sys::Narrow;
using core::sys::Widen;
using detail::FindHeader;
using detail::HeaderList;
using detail::TrimSpace;

namespace {

// What a request's headers may take in all, as libcurl allows.
constexpr DWORD kMaxHeaderBytes = 300 * 1024;
constexpr DWORD kReadChunk = 64 * 1024;

DWORD Millis(std::chrono::milliseconds d) { return static_cast<DWORD>(d.count()); }

std::string WinHttpMessage(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve the host name";
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's response could not be parsed";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "the response headers are too large";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's TLS certificate or handshake failed the checks";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported protocol";
    case ERROR_WINHTTP_INVALID_URL:
      return "malformed URL";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "out of memory";
    default:
      break;
  }
  auto text = core::sys::ModuleMessage(L"winhttp.dll", code);
  if (!text) return "WinHTTP error " + std::to_string(code);
  return *text + " (WinHTTP error " + std::to_string(code) + ")";
}

// The parts of a URL WinHTTP needs, or nothing when it is not an http or https URL.
struct URLParts {
  bool Secure = false;
  std::wstring Host;
  INTERNET_PORT Port = 0;
  bool ExplicitPort = false;
  std::wstring PathAndQuery;  // at least "/"; without the fragment
};

bool HostCharsOK(std::wstring_view h) {
  if (h.empty()) return false;
  if (h.front() == L'[') {
    if (h.size() < 3 || h.back() != L']') return false;
    return h.substr(1, h.size() - 2).find_first_not_of(L"0123456789abcdefABCDEF:.") ==
           std::wstring_view::npos;
  }
  for (wchar_t c : h) {
    const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                    (c >= L'0' && c <= L'9') || c == L'-' || c == L'.' || c == L'_' || c == L'~' ||
                    c == L'%' || c > 0x7F;
    if (!ok) return false;
  }
  return true;
}

std::optional<URLParts> CrackURL(std::string_view url) {
  if (url.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos)
    return std::nullopt;
  std::wstring w = Widen(url);
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof(c);
  c.dwSchemeLength = c.dwHostNameLength = c.dwUrlPathLength = c.dwExtraInfoLength =
      c.dwUserNameLength = c.dwPasswordLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &c)) return std::nullopt;
  if (c.nScheme != INTERNET_SCHEME_HTTP && c.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  URLParts p;
  p.Secure = c.nScheme == INTERNET_SCHEME_HTTPS;
  p.Host.assign(c.lpszHostName, c.dwHostNameLength);
  if (!HostCharsOK(p.Host)) return std::nullopt;
  p.Port = c.nPort;
  // The authority ends where the path, query or fragment begins; a port is what follows
  // the host's last ':' there (past the brackets of an IPv6 address).
  std::wstring_view rest(w);
  rest.remove_prefix(rest.find(L"://") + 3);
  std::wstring_view authority = rest.substr(0, rest.find_first_of(L"/?#"));
  const size_t at = authority.rfind(L'@');
  if (at != std::wstring_view::npos) authority.remove_prefix(at + 1);
  const size_t colon = authority.rfind(L':');
  const size_t bracket = authority.rfind(L']');
  if (colon != std::wstring_view::npos && (bracket == std::wstring_view::npos || colon > bracket)) {
    std::wstring_view digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of(L"0123456789") != std::wstring_view::npos)
      return std::nullopt;
    p.ExplicitPort = true;
  }
  std::wstring_view path(c.lpszUrlPath, c.dwUrlPathLength);
  std::wstring_view extra(c.lpszExtraInfo, c.dwExtraInfoLength);
  extra = extra.substr(0, extra.find(L'#'));
  p.PathAndQuery = path.empty() ? L"/" : std::wstring(path);
  p.PathAndQuery += extra;
  return p;
}

// A Location header resolved against the URL it answered.
std::optional<std::string> Resolve(const std::string& base, const std::string& location) {
  std::wstring b = Widen(base), rel = Widen(location);
  DWORD n = 0;
  wchar_t probe[1];
  HRESULT hr = UrlCombineW(b.c_str(), rel.c_str(), probe, &n, URL_ESCAPE_SPACES_ONLY);
  if (hr != E_POINTER && FAILED(hr)) return std::nullopt;
  std::wstring out(static_cast<size_t>(n) + 1, L'\0');
  n = static_cast<DWORD>(out.size());
  if (FAILED(UrlCombineW(b.c_str(), rel.c_str(), out.data(), &n, URL_ESCAPE_SPACES_ONLY)))
    return std::nullopt;
  out.resize(n);
  return Narrow(out);
}

bool IsLoopback(std::wstring_view host) {
  return host == L"localhost" || host == L"[::1]" || host.starts_with(L"127.");
}

// The system's own settings (Internet Options), read once.
struct SystemProxy {
  bool AutoDetect = false;
  std::wstring AutoConfigURL;
  std::wstring Proxy, Bypass;

  static SystemProxy Read() {
    SystemProxy s;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return s;
    s.AutoDetect = ie.fAutoDetect != FALSE;
    if (ie.lpszAutoConfigUrl != nullptr) s.AutoConfigURL = ie.lpszAutoConfigUrl;
    if (ie.lpszProxy != nullptr) s.Proxy = ie.lpszProxy;
    if (ie.lpszProxyBypass != nullptr) s.Bypass = ie.lpszProxyBypass;
    GlobalFree(ie.lpszAutoConfigUrl);
    GlobalFree(ie.lpszProxy);
    GlobalFree(ie.lpszProxyBypass);
    return s;
  }
};

}  // namespace

// The deadlines of one transport's requests, watched by a thread of its own. The thread
// keeps the timer alive and ends when the transport's machinery has gone, so no owner
// ever waits for it (the last owner may be a request ending on that very thread).
struct Timer {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Stopping = false;
  std::map<Transport::Transfer*, std::weak_ptr<Transport::Transfer>> Timed;

  void Run();
  void Watch(const std::shared_ptr<Transport::Transfer>& t);
  void Unwatch(Transport::Transfer* t);
};

struct Transport::Loop : std::enable_shared_from_this<Transport::Loop> {
  ProxyConfig Proxy;
  bool EnvProxy = false;  // any of the standard variables set: they alone decide
  SystemProxy System;
  // One session per way out (direct, or a proxy with its exceptions): WinHTTP takes the
  // proxy from the session everywhere, while a request's own proxy option is not honoured
  // by every implementation. Each session keeps its own connection pool.
  std::mutex SessionsMu;
  std::map<std::wstring, HINTERNET> Sessions;
  HINTERNET Resolver = nullptr;  // a synchronous session for proxy auto-configuration
  std::shared_ptr<api::Timer> Timer = std::make_shared<api::Timer>();

  ~Loop() {
    {
      std::lock_guard lk(Timer->Mu);
      Timer->Stopping = true;
      Timer->Cv.notify_all();
    }
    if (Resolver != nullptr) WinHttpCloseHandle(Resolver);
    for (auto& [key, h] : Sessions) WinHttpCloseHandle(h);
  }

  static void CALLBACK OnStatus(HINTERNET h, DWORD_PTR ctx, DWORD status, void* info, DWORD len);

  // The session for a proxy ("" for none) and its exceptions.
  core::Result<HINTERNET> Session(const std::wstring& proxy, const std::wstring& bypass) {
    std::wstring key = proxy + L"\n" + bypass;
    std::lock_guard lk(SessionsMu);
    if (auto it = Sessions.find(key); it != Sessions.end()) return it->second;
    HINTERNET h = WinHttpOpen(
        L"", proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
        proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
        bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), WINHTTP_FLAG_ASYNC);
    if (h == nullptr)
      return core::Fail(core::Errorf("open a WinHTTP session: {}", WinHttpMessage(GetLastError())));
    if (WinHttpSetStatusCallback(
            h, &Loop::OnStatus,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      const DWORD e = GetLastError();
      WinHttpCloseHandle(h);
      return core::Fail(core::Errorf("open a WinHTTP session: {}", WinHttpMessage(e)));
    }
    Sessions.emplace(std::move(key), h);
    return h;
  }
};

// One request handle's context: keeps the transfer alive until WinHTTP is done with the
// handle, and closes the connection handle it was opened on.
struct Hop {
  std::shared_ptr<Transport::Transfer> T;
  HINTERNET Connect = nullptr;
};

struct Transport::Transfer final : detail::Exchange {
  std::shared_ptr<Loop> Loop;

  // The handle in use (guarded by mu): calls counts the threads inside a WinHTTP call on
  // it; closeWanted asks for it to be closed once none is.
  HINTERNET Request = nullptr;
  int Calls = 0;
  bool CloseWanted = false;

  // The current hop: what it asks for. Used by one callback at a time.
  std::string URL;
  std::string Method;
  int Redirects = 0;
  std::vector<char> Chunk = std::vector<char>(kReadChunk);

  // Deadlines (guarded by loop->timer->mu).
  std::optional<Clock::time_point> Deadline;
  const char* DeadlineWhat = "";
  std::optional<Clock::time_point> Overall;

  // The body as it arrives (one callback at a time).
  std::int64_t Declared = -1;  // Content-Length, when the length on the wire is known
  std::int64_t Received = 0;
  bool Excess = false;              // more bytes came than declared
  const char* PendingIn = nullptr;  // read and not yet handed on
  size_t PendingLen = 0;
  std::vector<char> Inflated = std::vector<char>(kReadChunk);
  bool Inflating = false;
  bool InflateStarted = false;
  bool InflateDone = false;
  z_stream Zs{};

  ~Transfer() override {
    if (Inflating) inflateEnd(&Zs);
  }

  std::shared_ptr<Transfer> Self() {
    return std::static_pointer_cast<Transfer>(shared_from_this());
  }

  void Begin() override;
  void Abandon() override;
  void Resume() override { Pump(); }

  // The handle to call, or null when it is closed or closing; pair with Leave.
  HINTERNET Enter() {
    std::lock_guard lk(Mu);
    if (Request == nullptr || CloseWanted || Finished) return nullptr;
    ++Calls;
    return Request;
  }
  void Leave() {
    HINTERNET close = nullptr;
    {
      std::lock_guard lk(Mu);
      --Calls;
      if (Calls == 0 && CloseWanted) close = std::exchange(Request, nullptr);
    }
    if (close != nullptr) WinHttpCloseHandle(close);
  }
  // One asynchronous WinHTTP call on the handle, if the transfer still has one; a call
  // WinHTTP refuses at once fails the transfer with its reason.
  template <class Call>
  void Issue(Call call) {
    HINTERNET r = Enter();
    if (r == nullptr) return;  // abandoned meanwhile; the close is under way
    const BOOL ok = call(r);
    const DWORD e = ok ? 0 : GetLastError();
    Leave();
    if (!ok) Fail(core::Error(WinHttpMessage(e)));
  }
  // Closes the current handle as soon as no call on it runs.
  void CloseHandleSoon() {
    HINTERNET close = nullptr;
    {
      std::lock_guard lk(Mu);
      if (Request == nullptr) return;
      CloseWanted = true;
      if (Calls == 0) close = std::exchange(Request, nullptr);
    }
    if (close != nullptr) WinHttpCloseHandle(close);
  }

  // Ends the transfer (once): failure set, or a clean end.
  void Finish(std::optional<core::Error> failure, bool stopped = false) {
    {
      std::lock_guard lk(Mu);
      if (Finished) return;
      Finished = true;
      Cut = Cut || stopped;
      if (failure) {
        Err = std::move(failure);
      } else if (!HeadersDone) {
        HeadersDone = true;
      }
      Cv.notify_all();
    }
    Loop->Timer->Unwatch(this);
    CloseHandleSoon();
  }
  void Fail(core::Error e) { Finish(std::move(e)); }

  void SetDeadline(std::optional<Clock::time_point> when, const char* what) {
    {
      std::lock_guard lk(Loop->Timer->Mu);
      Deadline = when;
      DeadlineWhat = what;
    }
    Loop->Timer->Watch(Self());
  }

  void StartHop();
  void OnSent();
  void OnHeaders();
  void ReadMore();
  void OnDataAvailable(DWORD n);
  void OnRead(DWORD n);
  void Pump();
  bool Hand(const char* p, size_t n);
  void OnError(const WINHTTP_ASYNC_RESULT& r);
  // The way out for u: its session, and the proxy's credentials when it has some.
  struct Route {
    HINTERNET Session = nullptr;
    std::wstring User, Password;
  };
  core::Result<Route> ChooseRoute(const URLParts& u);
};

void Timer::Watch(const std::shared_ptr<Transport::Transfer>& t) {
  std::lock_guard lk(Mu);
  Timed[t.get()] = t;
  Cv.notify_all();
}

void Timer::Unwatch(Transport::Transfer* t) {
  std::lock_guard lk(Mu);
  Timed.erase(t);
}

void Timer::Run() {
  std::unique_lock lk(Mu);
  while (!Stopping) {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<std::pair<std::shared_ptr<Transport::Transfer>, const char*>> late;
    for (auto it = Timed.begin(); it != Timed.end();) {
      auto t = it->second.lock();
      if (!t) {
        it = Timed.erase(it);
        continue;
      }
      ++it;
      for (auto [when, what] : {std::pair{t->Deadline, t->DeadlineWhat},
                                std::pair{t->Overall, "operation timed out"}}) {
        if (!when) continue;
        if (*when <= now) {
          late.emplace_back(t, what);
          break;
        }
        if (!next || *when < *next) next = when;
      }
    }
    if (!late.empty()) {
      lk.unlock();
      for (auto& [t, what] : late) t->Fail(core::Error(what));
      late.clear();
      lk.lock();
      continue;
    }
    if (next) {
      Cv.wait_until(lk, *next);
    } else {
      Cv.wait(lk);
    }
  }
}

core::Result<Transport::Transfer::Route> Transport::Transfer::ChooseRoute(const URLParts& u) {
  std::wstring server, bypass;
  EnvProxy env;
  if (Loop->EnvProxy) {
    const std::string& p = u.Secure ? Loop->Proxy.HTTPS : Loop->Proxy.HTTP;
    if (!p.empty() && !NoProxyMatches(Loop->Proxy.NoProxy, Narrow(u.Host))) {
      auto parsed = ParseEnvProxy(p);
      if (!parsed) return core::Fail(parsed.error());
      env = std::move(*parsed);
      server = Widen(env.Server);
    }
  } else if (!IsLoopback(u.Host)) {
    const SystemProxy& s = Loop->System;
    bool found = false;
    if ((s.AutoDetect || !s.AutoConfigURL.empty()) && Loop->Resolver != nullptr) {
      WINHTTP_AUTOPROXY_OPTIONS o{};
      o.dwFlags =
          s.AutoConfigURL.empty() ? WINHTTP_AUTOPROXY_AUTO_DETECT : WINHTTP_AUTOPROXY_CONFIG_URL;
      if (s.AutoDetect) o.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      o.lpszAutoConfigUrl = s.AutoConfigURL.empty() ? nullptr : s.AutoConfigURL.c_str();
      o.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO got{};
      std::wstring w = Widen(URL);
      if (WinHttpGetProxyForUrl(Loop->Resolver, w.c_str(), &o, &got)) {
        found = true;
        if (got.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && got.lpszProxy != nullptr) {
          server = got.lpszProxy;
          if (got.lpszProxyBypass != nullptr) bypass = got.lpszProxyBypass;
        }
        GlobalFree(got.lpszProxy);
        GlobalFree(got.lpszProxyBypass);
      }
    }
    if (!found && !s.Proxy.empty()) {
      server = s.Proxy;
      bypass = s.Bypass;
    }
  }
  auto session = Loop->Session(server, bypass);
  if (!session) return core::Fail(session.error());
  return Route{*session, Widen(env.User), Widen(env.Password)};
}

void Transport::Transfer::Begin() {
  {
    std::lock_guard lk(Mu);
    if (RemoveRequested) {
      Finished = true;
      Cv.notify_all();
      return;
    }
  }
  URL = Req.URL;
  Method = Req.Method;
  if (Req.Overall) {
    std::lock_guard lk(Loop->Timer->Mu);
    Overall = Clock::now() + *Req.Overall;
  }
  StartHop();
}

void Transport::Transfer::StartHop() {
  auto u = CrackURL(URL);
  if (!u) return Fail(core::Errorf("unsupported or malformed URL {}", core::Quote(URL)));
  // Armed again once the request is out; until then WinHTTP's own limits for the name
  // lookup and the connection apply as well.
  SetDeadline(Clock::now() + kHeaderTimeout, "timeout awaiting response headers");

  auto route = ChooseRoute(*u);
  if (!route) return Fail(route.error());
  HINTERNET connect = WinHttpConnect(route->Session, u->Host.c_str(), u->Port, 0);
  if (connect == nullptr) return Fail(core::Error(WinHttpMessage(GetLastError())));
  std::wstring verb = Widen(Method);
  HINTERNET h =
      WinHttpOpenRequest(connect, verb.c_str(), u->PathAndQuery.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         (u->Secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                             WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (h == nullptr) {
    const DWORD e = GetLastError();
    WinHttpCloseHandle(connect);
    return Fail(core::Error(WinHttpMessage(e)));
  }
  auto* hop = new Hop{Self(), connect};
  auto fail = [&](core::Error e) {
    // The handle's closing frees hop.
    {
      std::lock_guard lk(Mu);
      Request = h;
      CloseWanted = false;
    }
    Fail(std::move(e));
    CloseHandleSoon();
  };
  DWORD_PTR ctxValue = reinterpret_cast<DWORD_PTR>(hop);
  if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &ctxValue, sizeof(ctxValue))) {
    delete hop;
    WinHttpCloseHandle(h);
    WinHttpCloseHandle(connect);
    return Fail(core::Error(WinHttpMessage(GetLastError())));
  }
  // Redirects are followed above; no cookies, and no credentials of the user's sent to
  // whichever site asks for them.
  DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof(off));
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof(logon));
  DWORD maxHeaders = kMaxHeaderBytes;
  WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &maxHeaders, sizeof(maxHeaders));
  // The timer keeps the limits for headers and whole exchanges; a media body may pause
  // for as long as the site likes.
  WinHttpSetTimeouts(h, static_cast<int>(Millis(kConnectTimeout)),
                     static_cast<int>(Millis(kConnectTimeout)),
                     static_cast<int>(Millis(kHeaderTimeout)), 0);
  if (!route->User.empty()) {
    WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, route->User.data(),
                     static_cast<DWORD>(route->User.size()));
    WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, route->Password.data(),
                     static_cast<DWORD>(route->Password.size()));
  }

  // Only the headers asked for: WinHTTP adds Host, Content-Length (for the empty POST) and
  // Connection itself.
  std::string headers = "User-Agent: " + Req.UserAgent + "\r\n";
  for (const auto& line : Req.Headers) headers += line + "\r\n";
  if (Req.Gzip) headers += "Accept-Encoding: gzip\r\n";
  std::wstring wh = Widen(headers);
  if (!WinHttpAddRequestHeaders(h, wh.c_str(), static_cast<DWORD>(wh.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return fail(core::Errorf("set the request headers: {}", WinHttpMessage(GetLastError())));

  bool gone;
  {
    std::lock_guard lk(Mu);
    Request = h;
    CloseWanted = false;
    Declared = -1;
    Received = 0;
    gone = Finished;
  }
  if (gone) return CloseHandleSoon();  // ended while the hop was being made
  Issue([&](HINTERNET r) {
    return WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                              ctxValue);
  });
}

void Transport::Transfer::OnSent() {
  SetDeadline(Clock::now() + kHeaderTimeout, "timeout awaiting response headers");
  Issue([](HINTERNET r) { return WinHttpReceiveResponse(r, nullptr); });
}

void Transport::Transfer::OnHeaders() {
  HINTERNET r = Enter();
  if (r == nullptr) return;
  DWORD size = 0;
  WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  const BOOL ok =
      WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          raw.data(), &size, WINHTTP_NO_HEADER_INDEX);
  const DWORD e = ok ? 0 : GetLastError();
  Leave();
  if (!ok) return Fail(core::Errorf("read the response headers: {}", WinHttpMessage(e)));
  raw.resize(size / sizeof(wchar_t));
  if (raw.size() > kMaxHeaderBytes) return Fail(core::Error("the response headers are too large"));

  const std::string text = Narrow(raw);
  int code = 0;
  std::string status;
  HeaderList headers;
  bool first = true;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(from, end - from);
    from = end + 1;
    if (first) {
      std::tie(code, status) = detail::ParseStatusLine(line);
      first = false;
      continue;
    }
    if (TrimSpace(line).empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second += ' ';
      headers.back().second += TrimSpace(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                         std::string(TrimSpace(line.substr(colon + 1))));
  }

  const std::string* loc = FindHeader(headers, "Location");
  const bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                        loc != nullptr && !loc->empty();
  if (redirect) {
    if (++Redirects > kMaxRedirects)
      return Fail(core::Errorf("stopped after {} redirects", kMaxRedirects));
    auto next = Resolve(URL, *loc);
    if (!next || !CrackURL(*next))
      return Fail(core::Errorf("unsupported or malformed redirect to {}", core::Quote(*loc)));
    // As browsers do: a POST moved by 301, 302 or 303 becomes a GET.
    if (code == 303 || ((code == 301 || code == 302) && Method == "POST")) {
      if (Method != "HEAD") Method = "GET";
    }
    URL = std::move(*next);
    CloseHandleSoon();
    return StartHop();
  }

  const std::string* enc = FindHeader(headers, "Content-Encoding");
  const std::string* te = FindHeader(headers, "Transfer-Encoding");
  const bool chunked = te != nullptr && !te->empty() && !core::EqualFoldASCII(*te, "identity");
  if (Req.Gzip && enc != nullptr && !enc->empty() && !core::EqualFoldASCII(*enc, "identity")) {
    if (!core::EqualFoldASCII(*enc, "gzip") && !core::EqualFoldASCII(*enc, "x-gzip") &&
        !core::EqualFoldASCII(*enc, "deflate"))
      return Fail(core::Errorf("unsupported Content-Encoding {}", core::Quote(*enc)));
    // 32: a gzip or a zlib header, whichever comes.
    if (!Inflating && inflateInit2(&Zs, 15 + 32) != Z_OK)
      return Fail(core::Error("cannot start undoing gzip"));
    Inflating = true;
  }
  if (const std::string* cl = FindHeader(headers, "Content-Length"); cl != nullptr && !chunked) {
    std::int64_t v = 0;
    bool ok = !cl->empty() && cl->size() <= 18;
    for (char c : *cl) ok = ok && c >= '0' && c <= '9' && (v = v * 10 + (c - '0'), true);
    if (ok) Declared = v;
  }
  SetDeadline(std::nullopt, "");
  {
    std::lock_guard lk(Mu);
    if (Finished) return;
    HeadersDone = true;
    StatusCode = code;
    this->Status = std::move(status);
    this->Headers = std::move(headers);
    Cv.notify_all();
  }
  // The body of a failed whole reply is not read.
  if (Whole && StatusCode != 200) return Finish(std::nullopt, true);
  ReadMore();
}

void Transport::Transfer::ReadMore() {
  Issue([](HINTERNET r) { return WinHttpQueryDataAvailable(r, nullptr); });
}

void Transport::Transfer::OnDataAvailable(DWORD n) {
  const DWORD want = std::clamp<DWORD>(n, 1, static_cast<DWORD>(Chunk.size()));
  Issue([&](HINTERNET r) { return WinHttpReadData(r, Chunk.data(), want, nullptr); });
}

void Transport::Transfer::OnRead(DWORD n) {
  if (n == 0) {
    // The end of the body as WinHTTP sees it; a connection closed early looks the same.
    if (Declared >= 0 && Received < Declared && StatusCode != 204 && StatusCode != 304)
      return Fail(core::Errorf("the connection closed {} bytes before the end of the body",
                               Declared - Received));
    if (InflateStarted && !InflateDone) return Fail(core::Error("the compressed body ended early"));
    return Finish(std::nullopt);
  }
  size_t take = n;
  if (Declared >= 0 && Received + static_cast<std::int64_t>(n) > Declared) {
    // The rest would be read as the next reply on this connection; the transfer fails
    // once the declared bytes are handed on, and its connection is closed with it.
    take = static_cast<size_t>(Declared - Received);
    Excess = true;
  }
  Received += static_cast<std::int64_t>(take);
  PendingIn = Chunk.data();
  PendingLen = take;
  Pump();
}

void Transport::Transfer::Abandon() {
  bool settle = false;
  if (Whole) {
    std::lock_guard lk(Mu);
    if (Finished) return;
    if (!HeadersDone || StatusCode == 200) {
      // Let it settle: closing the handle halfway would close its connection.
      settle = Settling = true;
      std::string().swap(Buf);
    }
  }
  if (!settle) return Fail(core::Error("request abandoned"));
  {
    std::lock_guard lk(Loop->Timer->Mu);
    const auto by = Clock::now() + kSettleTime;
    if (!Overall || by < *Overall) Overall = by;
  }
  Loop->Timer->Watch(Self());
}

// Adds n bytes to the reader's buffer; false when a whole reply's budget ran out, or a
// settling one has taken more than it may.
bool Transport::Transfer::Hand(const char* p, size_t n) {
  std::lock_guard lk(Mu);
  if (Settling) {
    SettledBytes += n;
    return SettledBytes <= kSettleBytes;
  }
  size_t take = n;
  if (Whole && Budget) {
    take = Budget->Take(n);
    OverBudget = take < n;
  }
  Buf.append(p, take);
  Cv.notify_all();
  return !OverBudget;
}

// Hands the bytes read (gzip undone) on to the reader as far as its buffer has room, then
// reads more. With the buffer full it stops; the reader's Resume calls it again. Only one
// thread at a time gets here: the callback that read, or the reader that resumed.
void Transport::Transfer::Pump() {
  while (PendingLen > 0) {
    size_t room;
    {
      std::lock_guard lk(Mu);
      if (Finished) return;
      if (Whole) {
        room = WholeLimit - Buf.size();
      } else {
        room = Buf.size() >= kBodyBuffer ? 0 : kBodyBuffer - Buf.size();
        Paused = room == 0;
        if (Paused) return;
      }
    }
    if (room == 0) return Finish(std::nullopt, true);  // a whole reply cut at its limit
    room = std::min<size_t>(room, kReadChunk);
    if (!Inflating) {
      const size_t n = std::min(room, PendingLen);
      if (!Hand(PendingIn, n)) return Finish(std::nullopt, true);
      PendingIn += n;
      PendingLen -= n;
      continue;
    }
    if (InflateDone) {  // what follows the compressed data is ignored
      PendingLen = 0;
      break;
    }
    InflateStarted = true;
    Zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(PendingIn));
    Zs.avail_in = static_cast<uInt>(PendingLen);
    Zs.next_out = reinterpret_cast<Bytef*>(Inflated.data());
    Zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&Zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return Fail(core::Errorf("invalid compressed data: {}",
                               Zs.msg != nullptr ? Zs.msg : "inflate failed"));
    const size_t consumed = PendingLen - Zs.avail_in;
    const size_t produced = room - Zs.avail_out;
    PendingIn += consumed;
    PendingLen -= consumed;
    if (produced > 0 && !Hand(Inflated.data(), produced)) return Finish(std::nullopt, true);
    if (rc == Z_STREAM_END) InflateDone = true;
    if (consumed == 0 && produced == 0) PendingLen = 0;  // nothing more to make of it
  }
  if (Excess) return Fail(core::Error("the body is longer than its declared Content-Length"));
  ReadMore();
}

void Transport::Transfer::OnError(const WINHTTP_ASYNC_RESULT& r) {
  Fail(core::Error(WinHttpMessage(r.dwError)));
}

void CALLBACK Transport::Loop::OnStatus(HINTERNET, DWORD_PTR ctx, DWORD status, void* info,
                                        DWORD len) {
  if (ctx == 0) return;
  auto* hop = reinterpret_cast<Hop*>(ctx);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    if (hop->Connect != nullptr) WinHttpCloseHandle(hop->Connect);
    delete hop;
    return;
  }
  Transfer& t = *hop->T;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      t.OnSent();
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      t.OnHeaders();
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      t.OnDataAvailable(*static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      t.OnRead(len);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      t.OnError(*static_cast<WINHTTP_ASYNC_RESULT*>(info));
      break;
    default:
      break;
  }
}

core::Result<std::shared_ptr<detail::Exchange>> detail::NewExchange(Transport::Loop& loop,
                                                                    HTTPRequest req) {
  auto t = std::make_shared<Transport::Transfer>();
  t->Req = std::move(req);
  t->Loop = loop.shared_from_this();
  return t;
}

std::optional<std::string> NormalURL(std::string_view raw) {
  auto u = CrackURL(raw);
  if (!u) return std::nullopt;
  std::string out = u->Secure ? "https://" : "http://";
  out += Narrow(u->Host);
  if (u->ExplicitPort) out += ":" + std::to_string(u->Port);
  out += Narrow(u->PathAndQuery);
  return out;
}

core::Result<std::shared_ptr<Transport>> Transport::Create(ProxyConfig proxy) {
  auto loop = std::make_shared<Loop>();
  loop->EnvProxy = !proxy.HTTP.empty() || !proxy.HTTPS.empty() || !proxy.NoProxy.empty();
  loop->Proxy = std::move(proxy);
  if (!loop->EnvProxy) loop->System = SystemProxy::Read();
  // Requests carry their own User-Agent; the direct session is made at once, so that a
  // system without WinHTTP fails here rather than at the first request.
  if (auto direct = loop->Session(L"", L""); !direct)
    return core::Fail(core::Errorf("init WinHTTP: {}", direct.error().Message()));
  if (!loop->System.AutoConfigURL.empty() || loop->System.AutoDetect)
    loop->Resolver = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
  if (auto st =
          core::StartDetached("start transfer timer", [timer = loop->Timer] { timer->Run(); });
      !st) {
    return core::Fail(st.error());
  }
  std::shared_ptr<Transport> tr(new Transport());
  tr->loop_ = std::move(loop);
  return tr;
}

Transport::~Transport() = default;

}  // namespace onyx::api
