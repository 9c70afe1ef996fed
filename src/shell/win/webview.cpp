// The web view and the bridge to the page: the page's files, bound calls in, events out.
#include <windows.h>
// after windows.h, whose types they use
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/sys.hpp"
#include "shell/win/session.hpp"

namespace onyx::shell::win {

namespace {

// Quotes s as one JSON string, with no indentation and non-ASCII kept as UTF-8. Invalid UTF-8 is
// replaced with U+FFFD instead of throwing, so EmitEvent cannot fail on an odd event name.
std::string JSONText(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Any non-empty value of ONYX_DEVTOOLS turns developer tools on; an unset or empty variable leaves
// them off.
bool DevTools() {
  const char* v = std::getenv("ONYX_DEVTOOLS");
  return v != nullptr && *v != '\0';
}

// The web view's own profile (local storage, caches): beside the program's data, in a
// folder that belongs to this program alone.
std::filesystem::path ProfileFolder() {
  // SHGetKnownFolderPath may allocate the string even when it fails, so it is freed on every path;
  // freeing nullptr does nothing.
  PWSTR local = nullptr;
  // Stays empty when the folder cannot be found, and that empty path is what CreateEnvironment
  // then receives.
  std::filesystem::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) {
    folder = std::filesystem::path(local) / kAppID / L"WebView2";
  }
  CoTaskMemFree(local);
  return folder;
}

// Hands url to the default browser; a failure is logged.
void LaunchBrowser(const std::string& url) {
  // ShellExecuteW returns a value above 32 on success. A value of 32 or less is an error code,
  // which SystemMessage turns into text for the log.
  auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, L"open", core::sys::Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    log::Printf("webview2 shell: open {}: {}", url,
                core::sys::SystemMessage(static_cast<unsigned long>(result)));
  }
}

}  // namespace

// First step of a chain that runs on the window thread: the environment here, the controller in
// OnEnvironment, then the view's setup in OnController. Every step reports its errors through
// Fail, which destroys the window.
void Session::StartWebView(const InstalledRuntime& runtime) {
  auto* handler = Callback<HRESULT, wv2::Environment*>::Make(
      wv2::kIID_EnvironmentCompletedHandler,
      [this](HRESULT hr, wv2::Environment* env) { return OnEnvironment(hr, env); });
  auto started = CreateEnvironment(runtime, ProfileFolder(), handler);
  // The handler is given back as soon as the call returns; from then on, the runtime's own
  // reference keeps it alive until completion.
  Callback<HRESULT, wv2::Environment*>::Release(handler);
  // A refusal at once: Run checks failed_ right after this returns and stops before the start hook
  // runs.
  if (!started) Fail(started.error().Message());
}

// Always returns S_OK to the runtime, because failures are reported through Fail instead.
HRESULT Session::OnEnvironment(HRESULT hr, wv2::Environment* env) {
  if (FAILED(hr) || env == nullptr) {
    Fail("create the WebView2 environment: " +
         core::sys::SystemMessage(static_cast<unsigned long>(hr)));
    return S_OK;
  }
  // The window may have closed while the environment was being made; in that case nothing more is
  // built.
  if (!window_) return S_OK;
  // Kept until AfterWindowClosed, because OnPageRequest creates every response from it.
  environment_ = ComPtr<wv2::Environment>::Share(env);
  auto* handler = Callback<HRESULT, wv2::Controller*>::Make(
      wv2::kIID_ControllerCompletedHandler,
      [this](HRESULT hr, wv2::Controller* c) { return OnController(hr, c); });
  // The controller arrives later, in OnController.
  hr = env->vtbl->CreateCoreWebView2Controller(env, window_, handler);
  Callback<HRESULT, wv2::Controller*>::Release(handler);
  if (FAILED(hr)) {
    Fail("create the web view: " + core::sys::SystemMessage(static_cast<unsigned long>(hr)));
  }
  return S_OK;
}

HRESULT Session::OnController(HRESULT hr, wv2::Controller* controller) {
  if (FAILED(hr) || controller == nullptr) {
    Fail("create the web view: " + core::sys::SystemMessage(static_cast<unsigned long>(hr)));
    return S_OK;
  }
  if (!window_) {  // closed while the web view was being made
    // Closed rather than kept, since there is no window left for it to fill.
    controller->vtbl->Close(controller);
    return S_OK;
  }
  // Stored before any later step can fail. A Fail further down destroys the window, and
  // WM_DESTROY's CloseWebView then closes this controller.
  controller_ = ComPtr<wv2::Controller>::Share(controller);
  ComPtr<wv2::Controller> controller2;
  // Controller2 is optional; without it the page simply starts on the runtime's default
  // background.
  if (SUCCEEDED(controller->vtbl->unknown.QueryInterface(
          controller, wv2::kIID_Controller2, reinterpret_cast<void**>(controller2.Put())))) {
    // The page's background until it has painted.
    controller2->vtbl->put_DefaultBackgroundColor(controller2.get(), wv2::Color{255, 5, 3, 2});
  }
  // view_ is filled in place. A success that yields no object counts as a failure too.
  if (FAILED(controller->vtbl->get_CoreWebView2(controller, view_.Put())) || !view_) {
    Fail("create the web view: no web view in its controller");
    return S_OK;
  }
  wv2::WebView* view = view_.get();

  ComPtr<wv2::Settings> settings;
  if (SUCCEEDED(view->vtbl->get_Settings(view, settings.Put())) && settings) {
    wv2::Settings* s = settings.get();
    // The one variable opens both developer tools and the default context menu, for debugging.
    const BOOL devtools = DevTools() ? TRUE : FALSE;
    // Web messages carry every call and answer between the page and the application.
    s->vtbl->put_IsWebMessageEnabled(s, TRUE);
    s->vtbl->put_IsStatusBarEnabled(s, FALSE);
    s->vtbl->put_AreDevToolsEnabled(s, devtools);
    // Back, reload and the like have no place in an application window.
    s->vtbl->put_AreDefaultContextMenusEnabled(s, devtools);
    // With no host objects, the page reaches the application only through web messages, which
    // OnWebMessage checks.
    s->vtbl->put_AreHostObjectsAllowed(s, FALSE);
    s->vtbl->put_IsZoomControlEnabled(s, FALSE);
  }

  using wv2::WebView;
  // All five registrations run, left to right as a braced list guarantees, before any result is
  // checked, so one failure does not skip the rest. The filter at the end is what makes
  // WebResourceRequested fire for the page's addresses.
  HRESULT results[] = {
      AddHandler<WebView, WebView*, wv2::WebResourceRequestedEventArgs*>(
          view, view->vtbl->add_WebResourceRequested, wv2::kIID_WebResourceRequestedHandler,
          [this](WebView*, wv2::WebResourceRequestedEventArgs* a) { return OnPageRequest(a); }),
      AddHandler<WebView, WebView*, wv2::WebMessageReceivedEventArgs*>(
          view, view->vtbl->add_WebMessageReceived, wv2::kIID_WebMessageReceivedHandler,
          [this](WebView*, wv2::WebMessageReceivedEventArgs* a) { return OnWebMessage(a); }),
      AddHandler<WebView, WebView*, wv2::NavigationStartingEventArgs*>(
          view, view->vtbl->add_NavigationStarting, wv2::kIID_NavigationStartingHandler,
          [this](WebView*, wv2::NavigationStartingEventArgs* a) {
            return OnNavigationStarting(a);
          }),
      AddHandler<WebView, WebView*, wv2::NewWindowRequestedEventArgs*>(
          view, view->vtbl->add_NewWindowRequested, wv2::kIID_NewWindowRequestedHandler,
          [this](WebView*, wv2::NewWindowRequestedEventArgs* a) { return OnNewWindow(a); }),
      view->vtbl->AddWebResourceRequestedFilter(view, kPageFilter, wv2::kWebResourceContextAll),
  };
  bool registered = true;
  // registered ends false if even one of the HRESULTs failed.
  for (HRESULT r : results) registered = registered && SUCCEEDED(r);
  if (!registered) {
    Fail("set up the web view's handlers");
    return S_OK;
  }
  // Bounds are set before the view is shown, so its first frame already fills the client area.
  ResizeWebView();
  controller->vtbl->put_IsVisible(controller, TRUE);
  // Navigation comes last, after every handler and the filter are in place, so the start page's
  // very first request reaches OnPageRequest.
  hr = view->vtbl->Navigate(view, core::sys::Widen(kPageStartURL).c_str());
  if (FAILED(hr)) {
    Fail("load the page: " + core::sys::SystemMessage(static_cast<unsigned long>(hr)));
  }
  return S_OK;
}

// Called on WM_SIZE and once from OnController; before a controller exists, or after the window is
// gone, it does nothing.
void Session::ResizeWebView() {
  if (!controller_ || !window_) return;
  RECT bounds;
  GetClientRect(window_, &bounds);
  controller_->vtbl->put_Bounds(controller_.get(), bounds);
}

// Runs from WM_DESTROY. Once view_ is reset, Answer and PostToPage drop anything that comes later,
// and with pageStarted_ false, queued events are dropped as well. environment_ stays until
// AfterWindowClosed.
void Session::CloseWebView() {
  if (controller_) controller_->vtbl->Close(controller_.get());
  view_.Reset();
  controller_.Reset();
  pageStarted_ = false;
}

// Serves the page's files from findAsset_ in memory, for requests that match the filter added in
// OnController.
HRESULT Session::OnPageRequest(wv2::WebResourceRequestedEventArgs* args) {
  ComPtr<wv2::WebResourceRequest> request;
  // Without the environment no response can be created, so the request is left untouched.
  if (FAILED(args->vtbl->get_Request(args, request.Put())) || !request || !environment_) {
    return S_OK;
  }
  LPWSTR rawURI = nullptr, rawMethod = nullptr;
  request->vtbl->get_Uri(request.get(), &rawURI);
  request->vtbl->get_Method(request.get(), &rawMethod);
  std::string uri = TakeString(rawURI), method = TakeString(rawMethod);

  std::optional<std::string> path = PagePath(uri);
  // A file is looked up only for a GET of an address that PagePath maps to a path. Anything else,
  // for example a POST to a page address, gets the 404 below.
  const Asset* asset = path && method == "GET" ? findAsset_(*path) : nullptr;
  wv2::Environment* env = environment_.get();
  ComPtr<wv2::WebResourceResponse> response;
  if (asset == nullptr) {
    log::Printf("webview2 shell: no page file for {} {}", method, uri);
    // no-store keeps the web view from caching the miss.
    env->vtbl->CreateWebResourceResponse(env, nullptr, 404, L"Not Found",
                                         L"Cache-Control: no-store", response.Put());
  } else {
    // A copy of the bytes, which the web view reads at its own pace.
    IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->data.data()),
                                      static_cast<UINT>(asset->data.size()));
    // PageHeaderLines supplies the header text for the asset. The response holds its own reference
    // to body, so this one is released straight after.
    env->vtbl->CreateWebResourceResponse(
        env, body, 200, L"OK", core::sys::Widen(PageHeaderLines(*asset)).c_str(), response.Put());
    if (body) body->Release();
  }
  // If CreateWebResourceResponse failed, response stays empty and nothing is set.
  if (response) args->vtbl->put_Response(args, response.get());
  return S_OK;
}

// Entry point of the call bridge. It checks the sender, parses the call and starts it; a call with
// an id is answered either here with an error or later in Answer.
HRESULT Session::OnWebMessage(wv2::WebMessageReceivedEventArgs* args) {
  LPWSTR rawSource = nullptr, rawJSON = nullptr;
  args->vtbl->get_Source(args, &rawSource);
  std::string source = TakeString(rawSource);
  // Only the page's own documents may call the application.
  if (!PagePath(source)) {
    log::Printf("webview2 shell: message from {} ignored: not the page", source);
    return S_OK;
  }
  // The JSON is read only after the source check, so a message from a foreign document is never
  // parsed.
  args->vtbl->get_WebMessageAsJson(args, &rawJSON);
  std::string json = TakeString(rawJSON);
  auto call = ParseCallMessage(json);
  if (!call) {
    log::Printf("webview2 shell: {}", call.error().Why.Message());
    // Still answer a call the page waits for, when it can be told which one.
    if (!call.error().IDJSON.empty()) {
      PostToPage(EncodeCallError(call.error().Why.Message(), call.error().IDJSON).Text());
    }
    return S_OK;
  }
  // Without an id an answer could not be matched to its call, so the call is not run at all.
  if (call->idJSON.empty()) {
    log::Printf("webview2 shell: call {} without an id ignored: it cannot be answered", call->op);
    return S_OK;
  }
  // The page subscribes to events before its first call, so from now on it listens.
  pageStarted_ = true;
  // The lambda keeps its own copy of the call, because the outcome may arrive after the local call
  // is gone.
  auto started =
      StartCall(*call, [this, call = *call](const app::CallOutcome& out) { Answer(call, out); });
  if (!started) {
    // StartCall refused at once, so the error answer goes out from here.
    PostToPage(EncodeCallError(started.error().Message(), call->idJSON).Text());
  }
  return S_OK;
}

void Session::Answer(const CallMessage& call, const app::CallOutcome& out) {
  if (!view_) return;  // the page is gone
  // The web view drops a message that is not JSON, and the page would wait for ever.
  if (out.kind == app::CallOutcome::Kind::kOK && !out.resultJSON.empty() &&
      !nlohmann::json::accept(out.resultJSON)) {
    log::Printf("webview2 shell: {} answered with a result that is not JSON", call.op);
    // The page still gets an answer for this id and stops waiting; the text is the op name
    // followed by ": result is not valid JSON".
    PostToPage(EncodeCallError(call.op + ": result is not valid JSON", call.idJSON).Text());
    return;
  }
  PostToPage(EncodeCallAnswer(out, call.idJSON).Text());
}

// A failed send is only logged; the page is never told.
void Session::PostToPage(const std::string& json) {
  if (!view_) return;
  HRESULT hr = view_->vtbl->PostWebMessageAsJson(view_.get(), core::sys::Widen(json).c_str());
  if (FAILED(hr)) {
    log::Printf("webview2 shell: message to the page not delivered: {}",
                core::sys::SystemMessage(static_cast<unsigned long>(hr)));
  }
}

// Builds the message as text: name "tick" with payload {"t":3} gives
// {"event":"tick","payload":{"t":3}}. The payload is checked first because it is spliced in
// without being parsed.
void Session::EmitEvent(std::string_view name, const std::string& payloadJSON) {
  std::string event(name);
  if (!nlohmann::json::accept(payloadJSON)) {
    log::Printf("webview2 shell: event {} dropped: its payload is not JSON", event);
    return;
  }
  std::string message = "{\"event\":" + JSONText(event) + ",\"payload\":" + payloadJSON + "}";
  // The pageStarted_ check and the send both happen on the window thread, which is where the
  // handlers set pageStarted_ and where view_ lives.
  OnWindowThread([this, message = std::move(message)] {
    if (!pageStarted_) return;  // nobody listens yet: the page takes its state from Init
    PostToPage(message);
  });
}

// Only addresses that IsWebURL accepts reach LaunchBrowser, and the launch itself runs on the
// window thread.
void Session::OpenURL(const std::string& url) {
  if (!IsWebURL(url)) {
    log::Printf("webview2 shell: not opening {}: only http and https addresses go to the browser",
                url);
    return;
  }
  OnWindowThread([url] { LaunchBrowser(url); });
}

// Keeps the view on the page's own addresses.
HRESULT Session::OnNavigationStarting(wv2::NavigationStartingEventArgs* args) {
  LPWSTR rawURI = nullptr;
  args->vtbl->get_Uri(args, &rawURI);
  std::string uri = TakeString(rawURI);
  if (PagePath(uri)) {
    // pageStarted_ becomes true again at the new document's first call with an id, in
    // OnWebMessage.
    pageStarted_ = false;  // a new document has not subscribed to anything yet
    return S_OK;
  }
  // The window only ever shows the page; a link the user follows opens in the browser.
  args->vtbl->put_Cancel(args, TRUE);
  // Only a navigation the user started opens the browser, so a script's jump to an outside address
  // is cancelled and goes nowhere.
  BOOL user = FALSE;
  args->vtbl->get_IsUserInitiated(args, &user);
  if (user && IsWebURL(uri)) LaunchBrowser(uri);
  return S_OK;
}

// Same rule as OnNavigationStarting. The request is marked handled without a new window, so no
// window opens, and the address goes to the browser only for a user's action on an http or https
// address.
HRESULT Session::OnNewWindow(wv2::NewWindowRequestedEventArgs* args) {
  args->vtbl->put_Handled(args, TRUE);  // no second window, ever
  LPWSTR rawURI = nullptr;
  args->vtbl->get_Uri(args, &rawURI);
  std::string uri = TakeString(rawURI);
  BOOL user = FALSE;
  args->vtbl->get_IsUserInitiated(args, &user);
  if (user && IsWebURL(uri)) LaunchBrowser(uri);
  return S_OK;
}

}  // namespace onyx::shell::win
