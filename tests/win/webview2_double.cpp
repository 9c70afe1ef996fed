// A stand-in for the WebView2 runtime's library (EmbeddedBrowserWebView.dll), so the window
// shell's COM glue can be run where no runtime exists (Wine): it makes the environment,
// controller and web view the shell asks for, plays a page that loads its files and posts
// messages, and writes what it sees to standard error as "wv2double: ..." lines.
//
// The page's part comes from the file named by ONYX_WV2_DOUBLE_PAGE, one step per line:
//   post <source-url> <json>   the page posts a web message
//   wait <n>                   until the page has received n messages in all
//   navigate-user <url>        the user follows a link
//   newwindow-user <url>       the page opens a window on a user's click
//   newwindow <url>            the page opens a window by itself
//   reload                     the page loads itself again (a new document)
// When every step is done it writes "wv2double: page done".
#include <windows.h>
#include <objidl.h>
#include <shlwapi.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/win/webview2.hpp"

namespace {

namespace wv2 = onyx::shell::win::wv2;

// Emulates the WebView2 runtime entry point and the objects the shell drives through its C-style
// COM vtables. Each object is a struct whose first member is its interface, so interface pointers
// are cast back to the struct. A refs count starts at 1 for the creator and is managed by Counted.
// The exported function makes an Environment, whose CreateController makes a WebView, a Controller
// and a child window. Both completions are deferred through Later, and Navigate defers Load the
// same way, so every handler runs from the message loop of the thread that first called Later. On
// the first load, Load fires NavigationStarting, routes probe requests through the shell's
// resource handler, which answers via CreateResponse, and then runs the page script; the script's
// wait steps are driven by the count of PostWebMessageAsJson calls.
std::string Narrow(const std::wstring& w) {
  if (w.empty()) return "";
  // Uses two passes: a size query with a null buffer, then the conversion. The explicit length
  // means no terminator is counted. Empty input returns early because a zero length would make the
  // call fail.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::wstring Widen(const std::string& s) {
  if (s.empty()) return L"";
  // This is the same two-pass conversion as Narrow, in the other direction.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

void Log(const std::string& line) {
  // Flushing each line keeps the log order intact and keeps lines already written even if the
  // process ends abruptly.
  std::fprintf(stderr, "wv2double: %s\n", line.c_str());
  std::fflush(stderr);
}

LPWSTR CoString(const std::string& s) {
  std::wstring w = Widen(s);
  // The buffer comes from CoTaskMemAlloc because COM callers free out-strings with CoTaskMemFree.
  // For example, "ab" takes 3 wchar_t, which is 6 bytes including the terminator.
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = L'\0';
  return out;
}

// Work for later on the thread that made the environment (the shell's window thread), as
// the real runtime calls its handlers from that thread's message loop.
std::deque<std::function<void()>> g_later;
// Maps each timer id to the work it runs once.
std::map<UINT_PTR, std::function<void()>> g_timed;
// This message-only window is created on the first Later call, on the calling thread, and all
// deferred work runs through that thread's message loop.
HWND g_laterWindow = nullptr;
// One kRunLater message is posted for each queued item, so each message runs exactly one item.
constexpr UINT kRunLater = WM_APP + 7;

LRESULT CALLBACK LaterProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The empty check ignores a stray message. The function is moved out before it runs, so it can
  // queue more work safely.
  if (msg == kRunLater && !g_later.empty()) {
    auto fn = std::move(g_later.front());
    g_later.pop_front();
    fn();
    return 0;
  }
  if (msg == WM_TIMER) {
    // Killing the timer first makes it one-shot. Erasing the entry before the call lets the
    // callback schedule a new timer.
    KillTimer(hwnd, wp);
    auto it = g_timed.find(wp);
    if (it != g_timed.end()) {
      auto fn = std::move(it->second);
      g_timed.erase(it);
      fn();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void Later(std::function<void()> fn, UINT delayMs = 0) {
  if (g_laterWindow == nullptr) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = LaterProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"wv2double.later";
    RegisterClassW(&wc);
    g_laterWindow = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, wc.hInstance, nullptr);
  }
  // A delay of zero queues the work in FIFO order. Any other delay uses a timer with a fresh id;
  // for example, two delayed calls get ids 1 and 2.
  if (delayMs == 0) {
    g_later.push_back(std::move(fn));
    PostMessageW(g_laterWindow, kRunLater, 0, 0);
  } else {
    static UINT_PTR next = 1;
    g_timed.emplace(next, std::move(fn));
    SetTimer(g_laterWindow, next++, delayMs, nullptr);
  }
}

// A reference-counted object: T's first member is the interface I it implements.
template <class T, class I>
struct Counted {
  // The cast is valid only because iface is T's first member.
  static T* Self(I* iface) { return reinterpret_cast<T*>(iface); }
  static HRESULT STDMETHODCALLTYPE QueryInterface(I* self, REFIID iid, void** out) {
    // Only IUnknown and the IIDs accepted by T::Implements succeed. The same pointer is returned
    // for each of them, with one added reference.
    if (IsEqualIID(iid, IID_IUnknown) || T::Implements(iid)) {
      AddRef(self);
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE AddRef(I* self) { return ++Self(self)->refs; }
  static ULONG STDMETHODCALLTYPE Release(I* self) {
    ULONG left = --Self(self)->refs;
    // The creator's initial reference of 1 means the object lives until every holder, the creator
    // included, has released it.
    if (left == 0) delete Self(self);
    return left;
  }
};

template <class T, class I>
constexpr wv2::UnknownSlots<I> Unknown() {
  // Fills the three IUnknown slots that begin every interface vtable here.
  return {&Counted<T, I>::QueryInterface, &Counted<T, I>::AddRef, &Counted<T, I>::Release};
}

template <class T>
void Unref(T* object) {
  // Releases through the vtable, so deletion goes through Counted::Release like any COM caller's
  // release.
  object->iface.vtbl->unknown.Release(&object->iface);
}

template <class H, class... A>
void Fire(H* handler, A... args) {
  // A handler the shell never registered is skipped, so that event simply does not happen.
  if (handler) handler->vtbl->Invoke(handler, args...);
}

template <class H>
void Keep(H*& slot, H* handler) {
  // The previous handler is released before the new one is referenced, so registering again keeps
  // only the latest handler.
  if (slot) slot->vtbl->unknown.Release(slot);
  slot = handler;
  if (handler) handler->vtbl->unknown.AddRef(handler);
}

// ---------------------------------------------------------------- event arguments

struct Request {
  // Request exposes only IUnknown, because Implements rejects every other IID.
  wv2::WebResourceRequest iface;
  ULONG refs = 1;
  std::string uri, method;
  static bool Implements(REFIID) { return false; }
  static HRESULT STDMETHODCALLTYPE GetUri(wv2::WebResourceRequest* self, LPWSTR* out) {
    *out = CoString(reinterpret_cast<Request*>(self)->uri);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetMethod(wv2::WebResourceRequest* self, LPWSTR* out) {
    *out = CoString(reinterpret_cast<Request*>(self)->method);
    return S_OK;
  }
};

struct Response {
  // Records only what Fetch logs: the status, the raw header block and the number of body bytes.
  wv2::WebResourceResponse iface;
  ULONG refs = 1;
  int status = 0;
  std::string headers;
  size_t bytes = 0;
  static bool Implements(REFIID) { return false; }
};

struct RequestArgs {
  wv2::WebResourceRequestedEventArgs iface;
  ULONG refs = 1;
  Request* request = nullptr;
  Response* response = nullptr;
  static bool Implements(REFIID) { return false; }
  static HRESULT STDMETHODCALLTYPE GetRequest(wv2::WebResourceRequestedEventArgs* self,
                                              wv2::WebResourceRequest** out) {
    // Adds a reference for the caller, as a COM getter must.
    auto* r = reinterpret_cast<RequestArgs*>(self)->request;
    ++r->refs;
    *out = &r->iface;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE PutResponse(wv2::WebResourceRequestedEventArgs* self,
                                               wv2::WebResourceResponse* response) {
    auto* a = reinterpret_cast<RequestArgs*>(self);
    // A second put releases the earlier response, so only the last one is logged. The args object
    // holds its own reference to the response.
    if (a->response) Unref(a->response);
    a->response = reinterpret_cast<Response*>(response);
    ++a->response->refs;
    return S_OK;
  }
};

struct MessageArgs {
  wv2::WebMessageReceivedEventArgs iface;
  ULONG refs = 1;
  // source and json are handed out as given, with no validation.
  std::string source, json;
  static bool Implements(REFIID) { return false; }
  static HRESULT STDMETHODCALLTYPE GetSource(wv2::WebMessageReceivedEventArgs* self, LPWSTR* out) {
    *out = CoString(reinterpret_cast<MessageArgs*>(self)->source);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetJSON(wv2::WebMessageReceivedEventArgs* self, LPWSTR* out) {
    *out = CoString(reinterpret_cast<MessageArgs*>(self)->json);
    return S_OK;
  }
};

struct NavigationArgs {
  wv2::NavigationStartingEventArgs iface;
  ULONG refs = 1;
  std::string uri;
  BOOL user = FALSE;
  // Load reads cancel after the handler returns; TRUE stops the load.
  BOOL cancel = FALSE;
  static bool Implements(REFIID) { return false; }
  static HRESULT STDMETHODCALLTYPE GetUri(wv2::NavigationStartingEventArgs* self, LPWSTR* out) {
    *out = CoString(reinterpret_cast<NavigationArgs*>(self)->uri);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetUser(wv2::NavigationStartingEventArgs* self, BOOL* out) {
    *out = reinterpret_cast<NavigationArgs*>(self)->user;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE PutCancel(wv2::NavigationStartingEventArgs* self, BOOL v) {
    reinterpret_cast<NavigationArgs*>(self)->cancel = v;
    return S_OK;
  }
};

struct NewWindowArgs {
  wv2::NewWindowRequestedEventArgs iface;
  ULONG refs = 1;
  std::string uri;
  BOOL user = FALSE;
  // NewWindow reads handled after the handler returns and logs it.
  BOOL handled = FALSE;
  static bool Implements(REFIID) { return false; }
  static HRESULT STDMETHODCALLTYPE GetUri(wv2::NewWindowRequestedEventArgs* self, LPWSTR* out) {
    *out = CoString(reinterpret_cast<NewWindowArgs*>(self)->uri);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE PutHandled(wv2::NewWindowRequestedEventArgs* self, BOOL v) {
    reinterpret_cast<NewWindowArgs*>(self)->handled = v;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetUser(wv2::NewWindowRequestedEventArgs* self, BOOL* out) {
    *out = reinterpret_cast<NewWindowArgs*>(self)->user;
    return S_OK;
  }
};

// Vtables are positional. Only the slots filled here are implemented, and nullptr fills the rest
// in wv2 order.
const wv2::WebResourceRequestVtbl kRequestVtbl = {
    Unknown<Request, wv2::WebResourceRequest>(), &Request::GetUri, nullptr, &Request::GetMethod,
    nullptr, nullptr, nullptr, nullptr};
const wv2::WebResourceResponseVtbl kResponseVtbl = {Unknown<Response, wv2::WebResourceResponse>(),
                                                    {}};
const wv2::WebResourceRequestedEventArgsVtbl kRequestArgsVtbl = {
    Unknown<RequestArgs, wv2::WebResourceRequestedEventArgs>(), &RequestArgs::GetRequest, nullptr,
    &RequestArgs::PutResponse, nullptr, nullptr};
const wv2::WebMessageReceivedEventArgsVtbl kMessageArgsVtbl = {
    Unknown<MessageArgs, wv2::WebMessageReceivedEventArgs>(), &MessageArgs::GetSource,
    &MessageArgs::GetJSON, nullptr};
const wv2::NavigationStartingEventArgsVtbl kNavigationArgsVtbl = {
    Unknown<NavigationArgs, wv2::NavigationStartingEventArgs>(),
    &NavigationArgs::GetUri,
    &NavigationArgs::GetUser,
    nullptr,
    nullptr,
    nullptr,
    &NavigationArgs::PutCancel,
    nullptr};
const wv2::NewWindowRequestedEventArgsVtbl kNewWindowArgsVtbl = {
    Unknown<NewWindowArgs, wv2::NewWindowRequestedEventArgs>(),
    &NewWindowArgs::GetUri,
    nullptr,
    nullptr,
    &NewWindowArgs::PutHandled,
    nullptr,
    &NewWindowArgs::GetUser,
    nullptr,
    nullptr};

// ---------------------------------------------------------------- settings, web view, controller

struct Settings {
  wv2::Settings iface;
  ULONG refs = 1;
  // This makes a QueryInterface for kIID_Settings succeed on the same object.
  static bool Implements(REFIID iid) { return IsEqualIID(iid, wv2::kIID_Settings); }
  static HRESULT Put(const char* name, BOOL v) {
    // Each setter logs name=1 or name=0 and always succeeds.
    Log(std::string("setting ") + name + "=" + (v ? "1" : "0"));
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE WebMessages(wv2::Settings*, BOOL v) { return Put("webmessages", v); }
  static HRESULT STDMETHODCALLTYPE StatusBar(wv2::Settings*, BOOL v) { return Put("statusbar", v); }
  static HRESULT STDMETHODCALLTYPE DevTools(wv2::Settings*, BOOL v) { return Put("devtools", v); }
  static HRESULT STDMETHODCALLTYPE Menus(wv2::Settings*, BOOL v) { return Put("contextmenus", v); }
  static HRESULT STDMETHODCALLTYPE HostObjects(wv2::Settings*, BOOL v) { return Put("hostobjects", v); }
  static HRESULT STDMETHODCALLTYPE Zoom(wv2::Settings*, BOOL v) { return Put("zoom", v); }
};
const wv2::SettingsVtbl kSettingsVtbl = {
    Unknown<Settings, wv2::Settings>(), nullptr, nullptr, nullptr, &Settings::WebMessages,
    nullptr, nullptr, nullptr, &Settings::StatusBar, nullptr, &Settings::DevTools, nullptr,
    &Settings::Menus, nullptr, &Settings::HostObjects, nullptr, &Settings::Zoom, nullptr, nullptr};


struct WebView {
  wv2::WebView iface;
  ULONG refs = 1;
  // Each handler slot holds one reference, taken through Keep.
  wv2::WebResourceRequestedHandler* onRequest = nullptr;
  wv2::WebMessageReceivedHandler* onMessage = nullptr;
  wv2::NavigationStartingHandler* onNavigation = nullptr;
  wv2::NewWindowRequestedHandler* onNewWindow = nullptr;
  // These are the URI patterns from AddWebResourceRequestedFilter, checked by Filtered.
  std::vector<std::string> filters;
  // Holds the last loaded URI. It stays empty until the first load that is not cancelled, and Load
  // uses that to spot the first document.
  std::string current;
  // Counts PostWebMessageAsJson calls; the script's wait steps compare against it.
  int received = 0;
  wv2::Environment* env = nullptr;

  static bool Implements(REFIID iid) { return IsEqualIID(iid, wv2::kIID_WebView); }
  static WebView* Self(wv2::WebView* v) { return reinterpret_cast<WebView*>(v); }

  static HRESULT STDMETHODCALLTYPE GetSettings(wv2::WebView*, wv2::Settings** out) {
    // A new Settings object is made for each call, and the caller gets its only reference.
    auto* s = new Settings{{&kSettingsVtbl}};
    *out = &s->iface;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE Navigate(wv2::WebView* v, LPCWSTR uri) {
    std::string target = Narrow(uri);
    Log("navigate " + target);
    // Navigate returns first. NavigationStarting and the requests follow from the message loop,
    // and the load is marked as not started by the user.
    Later([self = Self(v), target] { self->Load(target, FALSE); });
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE AddNavigation(wv2::WebView* v, wv2::NavigationStartingHandler* h,
                                                 wv2::EventToken* t) {
    Keep(Self(v)->onNavigation, h);
    // Each event kind has a fixed token value from 1 to 4, whatever handler is registered.
    t->value = 1;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE PostJSON(wv2::WebView* v, LPCWSTR json) {
    Log("to page " + Narrow(json));
    // Each message sent to the page counts toward wait.
    ++Self(v)->received;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE AddMessage(wv2::WebView* v, wv2::WebMessageReceivedHandler* h,
                                              wv2::EventToken* t) {
    Keep(Self(v)->onMessage, h);
    t->value = 2;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE AddNewWindow(wv2::WebView* v, wv2::NewWindowRequestedHandler* h,
                                                wv2::EventToken* t) {
    Keep(Self(v)->onNewWindow, h);
    t->value = 3;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE AddRequest(wv2::WebView* v, wv2::WebResourceRequestedHandler* h,
                                              wv2::EventToken* t) {
    Keep(Self(v)->onRequest, h);
    t->value = 4;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE AddFilter(wv2::WebView* v, LPCWSTR uri,
                                             wv2::WebResourceContext ctx) {
    // The context is only logged; it plays no part in matching.
    Log("filter " + Narrow(uri) + " context " + std::to_string(ctx));
    Self(v)->filters.push_back(Narrow(uri));
    return S_OK;
  }

  bool Filtered(const std::string& uri) const {
    for (const auto& f : filters) {
      std::string prefix = f.substr(0, f.size() - (f.ends_with("*") ? 1 : 0));
      if (uri.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // One request of the page: the shell's answer, as the log shows it.
  void Fetch(const std::string& uri, const std::string& method) {
    // A request goes unintercepted when no filter matches or no handler is registered.
    if (!Filtered(uri) || !onRequest) {
      Log(method + " " + uri + " -> not intercepted");
      return;
    }
    auto* req = new Request{{&kRequestVtbl}, 1, uri, method};
    // The args point at req without taking a reference of their own. Both objects start at 1 and
    // are released at the end.
    auto* args = new RequestArgs{{&kRequestArgsVtbl}, 1, req, nullptr};
    Fire(onRequest, &iface, &args->iface);
    // The handler is fired synchronously, so a response counts only if it is put before Invoke
    // returns.
    if (args->response == nullptr) {
      Log(method + " " + uri + " -> no response");
    } else {
      Response* r = args->response;
      std::string type, csp = "no-csp";
      std::istringstream lines(r->headers);
      for (std::string line; std::getline(lines, line);) {
        // Header lines are split on newlines with a trailing CR dropped. The 14 skipped characters
        // are exactly "Content-Type: ".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Content-Type: ", 0) == 0) type = line.substr(14);
        if (line.rfind("Content-Security-Policy: ", 0) == 0) csp = "csp";
      }
      Log(method + " " + uri + " -> " + std::to_string(r->status) + " " +
          (type.empty() ? "-" : type) + " " + std::to_string(r->bytes) + " bytes " + csp);
    }
    Unref(args);
    Unref(req);
  }

  void Load(const std::string& uri, BOOL user) {
    auto* nav = new NavigationArgs{{&kNavigationArgsVtbl}, 1, uri, user, FALSE};
    Fire(onNavigation, &iface, &nav->iface);
    // cancel is read before the args are released, because the release may free them.
    bool cancelled = nav->cancel;
    Unref(nav);
    if (cancelled) {
      Log("navigation to " + uri + " cancelled");
      return;
    }
    // Only the first load probes extra requests and runs the script. Later navigate-user and
    // reload steps fetch just the document.
    bool first = current.empty();
    current = uri;
    Fetch(uri, "GET");
    if (!first) return;
    std::string origin = uri.substr(0, uri.find('/', 8));
    // These probes cover a missing file, a POST to the document, an encoded slash and a malformed
    // percent escape. The shell's answer to each is logged.
    Fetch(origin + "/no-such-file.js", "GET");
    Fetch(uri, "POST");
    Fetch(origin + "/assets%2Fx.js", "GET");
    Fetch(origin + "/%zz", "GET");
    RunScript();
  }

  void Post(const std::string& source, const std::string& json) {
    // The message reaches the shell synchronously, from whatever step or callback calls Post.
    auto* args = new MessageArgs{{&kMessageArgsVtbl}, 1, source, json};
    Fire(onMessage, &iface, &args->iface);
    Unref(args);
  }

  void NewWindow(const std::string& uri, BOOL user) {
    auto* args = new NewWindowArgs{{&kNewWindowArgsVtbl}, 1, uri, user, FALSE};
    Fire(onNewWindow, &iface, &args->iface);
    // The log shows whether the shell set handled before the handler returned.
    Log("new window " + uri + (args->handled ? " handled" : " not handled"));
    Unref(args);
  }

  std::deque<std::string> script;
  // Counts 100 ms polls of the current wait step.
  int waitSince = 0;

  void RunScript() {
    const char* file = std::getenv("ONYX_WV2_DOUBLE_PAGE");
    // An unset or empty variable means no script: the page only loads.
    if (file == nullptr || *file == '\0') return;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Blank lines are dropped, and CRs from CRLF files are removed.
      if (!line.empty()) script.push_back(line);
    }
    // The first step runs on a later loop turn, after Load returns.
    Later([this] { Step(); });
  }

  // Steps run back to back until a wait is not yet met. When the script is empty, or a wait has
  // timed out, it logs page done.
  void Step() {
    while (!script.empty()) {
      std::string line = script.front();
      std::string verb = line.substr(0, line.find(' '));
      // rest is empty when the line has no space, for example a bare "reload".
      std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
      if (verb == "wait") {
        int want = std::atoi(rest.c_str());
        if (received < want) {
          // 300 polls at 100 ms each gives the 30 s limit. On timeout the remaining steps are
          // dropped.
          if (++waitSince > 300) {  // 30 s
            Log("timeout waiting for " + rest + " messages, got " + std::to_string(received));
            script.clear();
            break;
          }
          // Returning without popping means the same wait line is checked again on the next timer.
          Later([this] { Step(); }, 100);
          return;
        }
        // Resetting the count gives each wait step its own 30 s.
        waitSince = 0;
      } else if (verb == "post") {
        // The source ends at the first space; everything after it, spaces included, is the JSON.
        std::string source = rest.substr(0, rest.find(' '));
        Post(source, rest.substr(source.size() + 1));
      } else if (verb == "navigate-user") {
        Load(rest, TRUE);
      } else if (verb == "newwindow-user") {
        NewWindow(rest, TRUE);
      } else if (verb == "newwindow") {
        NewWindow(rest, FALSE);
      } else if (verb == "reload") {
        // current is already set by now, so a reload loads the document again without rerunning
        // the script.
        Load(current, FALSE);
      } else {
        Log("unknown step " + line);
      }
      script.pop_front();
    }
    Log("page done");
  }
};
// Slots are set by name; the value-initialised struct leaves every other slot null.
const wv2::WebViewVtbl kWebViewVtbl = [] {
  wv2::WebViewVtbl v = {};
  v.unknown = Unknown<WebView, wv2::WebView>();
  v.get_Settings = &WebView::GetSettings;
  v.Navigate = &WebView::Navigate;
  v.add_NavigationStarting = &WebView::AddNavigation;
  v.PostWebMessageAsJson = &WebView::PostJSON;
  v.add_WebMessageReceived = &WebView::AddMessage;
  v.add_NewWindowRequested = &WebView::AddNewWindow;
  v.add_WebResourceRequested = &WebView::AddRequest;
  v.AddWebResourceRequestedFilter = &WebView::AddFilter;
  return v;
}();

// One colour is shared by every view window, and PutBackground replaces it.
COLORREF g_background = RGB(255, 255, 255);  // a web view's own default: white

LRESULT CALLBACK ViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Only WM_PAINT is handled here; every other message gets default processing.
  if (msg != WM_PAINT) return DefWindowProcW(hwnd, msg, wp, lp);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  // The brush is created and deleted within each paint.
  HBRUSH brush = CreateSolidBrush(g_background);
  FillRect(dc, &r, brush);
  DeleteObject(brush);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(150, 140, 130));
  DrawTextW(dc, L"WebView2 test double: the page is not drawn here", -1, &r,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  EndPaint(hwnd, &ps);
  return 0;
}

struct Controller {
  wv2::Controller iface;
  ULONG refs = 1;
  // The child window marks where the page would be. Close destroys it and clears this handle.
  HWND child = nullptr;
  // Points at the view created with this controller; GetWebView adds a reference before handing it
  // out.
  WebView* view = nullptr;
  // Holds the last bounds applied. It starts as the empty rect, so a first call with a zero rect
  // is neither logged nor applied.
  RECT bounds = {};
  static bool Implements(REFIID iid) {
    // Both controller IIDs return the same object.
    return IsEqualIID(iid, wv2::kIID_Controller) || IsEqualIID(iid, wv2::kIID_Controller2);
  }
  static Controller* Self(wv2::Controller* c) { return reinterpret_cast<Controller*>(c); }
  static HRESULT STDMETHODCALLTYPE PutVisible(wv2::Controller* c, BOOL v) {
    Log(std::string("visible ") + (v ? "1" : "0"));
    ShowWindow(Self(c)->child, v ? SW_SHOW : SW_HIDE);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE PutBounds(wv2::Controller* c, RECT r) {
    Controller* self = Self(c);
    // Unchanged bounds are skipped, so repeated resizes to one size log once.
    if (!EqualRect(&r, &self->bounds)) {
      Log("bounds " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
      self->bounds = r;
      MoveWindow(self->child, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    }
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE MoveFocus(wv2::Controller*, wv2::MoveFocusReason) { return S_OK; }
  static HRESULT STDMETHODCALLTYPE Notify(wv2::Controller*) { return S_OK; }
  static HRESULT STDMETHODCALLTYPE Close(wv2::Controller* c) {
    Log("closed");
    if (Self(c)->child) DestroyWindow(Self(c)->child);
    // Clearing the handle makes a second Close skip DestroyWindow.
    Self(c)->child = nullptr;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetWebView(wv2::Controller* c, wv2::WebView** out) {
    WebView* v = Self(c)->view;
    ++v->refs;
    *out = &v->iface;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE PutBackground(wv2::Controller*, wv2::Color color) {
    char text[32];
    // Alpha is logged, but painting uses only R, G and B.
    std::snprintf(text, sizeof(text), "#%02x%02x%02x alpha %d", color.R, color.G, color.B, color.A);
    Log(std::string("background ") + text);
    g_background = RGB(color.R, color.G, color.B);
    return S_OK;
  }
};
const wv2::ControllerVtbl kControllerVtbl = [] {
  wv2::ControllerVtbl v = {};
  v.unknown = Unknown<Controller, wv2::Controller>();
  v.put_IsVisible = &Controller::PutVisible;
  v.put_Bounds = &Controller::PutBounds;
  v.MoveFocus = &Controller::MoveFocus;
  v.NotifyParentWindowPositionChanged = &Controller::Notify;
  v.Close = &Controller::Close;
  v.get_CoreWebView2 = &Controller::GetWebView;
  v.put_DefaultBackgroundColor = &Controller::PutBackground;
  return v;
}();

struct Environment {
  wv2::Environment iface;
  ULONG refs = 1;
  static bool Implements(REFIID iid) { return IsEqualIID(iid, wv2::kIID_Environment); }
  static HRESULT STDMETHODCALLTYPE CreateController(wv2::Environment* env, HWND parent,
                                                    wv2::ControllerCompletedHandler* handler) {
    wchar_t title[256] = {};
    // The title is read into 256 wide characters, so at most 255 are logged.
    GetWindowTextW(parent, title, 256);
    Log("controller for window \"" + Narrow(title) + "\"");
    auto* view = new WebView{{&kWebViewVtbl}};
    view->env = env;
    // Each object starts with one reference, held by this code until the deferred step. The
    // controller points at the view.
    auto* c = new Controller{{&kControllerVtbl}, 1, nullptr, view, {}};
    // Where the page would be: the background the shell asked for, and a note.
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ViewProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"wv2double.view";
    RegisterClassW(&wc);
    // No WS_VISIBLE is set, so the child stays hidden until put_IsVisible(TRUE).
    c->child = CreateWindowExW(0, wc.lpszClassName, L"", WS_CHILD, 0, 0, 10, 10, parent, nullptr,
                               wc.hInstance, nullptr);
    // The extra reference keeps the handler alive until the deferred Invoke. It is released right
    // after.
    handler->vtbl->unknown.AddRef(handler);
    Later([handler, c] {
      handler->vtbl->Invoke(handler, S_OK, &c->iface);
      handler->vtbl->unknown.Release(handler);
      // The creator's reference is dropped after Invoke, so the shell must AddRef the controller
      // to keep it.
      Unref(c);
    });
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE CreateResponse(wv2::Environment*, IStream* content, int status,
                                                  LPCWSTR reason, LPCWSTR headers,
                                                  wv2::WebResourceResponse** out) {
    // A null header string is stored as empty.
    auto* r = new Response{{&kResponseVtbl}, 1, status, Narrow(headers ? headers : L""), 0};
    if (content) {
      char buf[4096];
      ULONG n = 0;
      while (SUCCEEDED(content->Read(buf, sizeof(buf), &n)) && n > 0) r->bytes += n;
    }
    (void)reason;
    *out = &r->iface;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE Version(wv2::Environment*, LPWSTR* out) {
    *out = CoString("120.0.0.0");
    return S_OK;
  }
};
// This vtable is positional: IUnknown, CreateController, CreateResponse and the version getter,
// then two null slots.
const wv2::EnvironmentVtbl kEnvironmentVtbl = {Unknown<Environment, wv2::Environment>(),
                                               &Environment::CreateController,
                                               &Environment::CreateResponse,
                                               &Environment::Version, nullptr, nullptr};

}  // namespace

// The exported entry point logs its arguments; the bool prints as 0 or 1. It creates an
// Environment with one reference and completes through Later, as CreateController does. The
// handler is invoked on a later loop turn, and the creator's reference is dropped after Invoke.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
CreateWebViewEnvironmentWithOptionsInternal(bool checkRunningInstance, int runtimeType,
                                            LPCWSTR userDataFolder, IUnknown* options,
                                            wv2::EnvironmentCompletedHandler* handler) {
  Log("environment check=" + std::to_string(checkRunningInstance) +
      " type=" + std::to_string(runtimeType) + " options=" + (options ? "some" : "none") +
      " data=" + Narrow(userDataFolder ? userDataFolder : L""));
  auto* env = new Environment{{&kEnvironmentVtbl}};
  handler->vtbl->unknown.AddRef(handler);
  Later([handler, env] {
    handler->vtbl->Invoke(handler, S_OK, &env->iface);
    handler->vtbl->unknown.Release(handler);
    Unref(env);
  });
  return S_OK;
}
