// The part of the WebView2 COM interface that the window shell uses, declared here because
// the SDK package is not available to this build. Interface ids and method order are part
// of WebView2's binary interface and never change for a released interface; both are
// copied from the published reference (WebView2.h as generated from webview2.idl).
//
// Each interface is a C-style object: a pointer to a table of functions, the first three
// being IUnknown's. Methods the shell never calls are kept as unnamed slots, so every
// named method sits at its documented index; the static_asserts below check each index
// against the reference, counting IUnknown's three methods as slots 0 to 2.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <cstddef>
#include <cstdint>

namespace onyx::shell::win::wv2 {

// Filled in by each add_ method; the value is what the matching remove_ call takes back, and the
// shell never looks inside it.
struct EventToken {
  std::int64_t value;
};

// Passed by value to put_DefaultBackgroundColor, so the member order (A first) and the four
// one-byte members must match the runtime's layout. Color{255, 5, 3, 2} in OnController is
// therefore opaque, with red 5, green 3 and blue 2.
struct Color {  // COREWEBVIEW2_COLOR
  BYTE A, R, G, B;
};

// Only the value the shell passes is named. The int base gives the enum the size of a C enum,
// which matters because it is passed by value.
enum WebResourceContext : int { kWebResourceContextAll = 0 };  // COREWEBVIEW2_WEB_RESOURCE_CONTEXT
// The value WM_SETFOCUS hands to MoveFocus when the window gets focus.
enum MoveFocusReason : int { kMoveFocusProgrammatic = 0 };      // COREWEBVIEW2_MOVE_FOCUS_REASON

// Declares one function-pointer slot whose first parameter is the object itself, as COM's C
// binding requires. ##__VA_ARGS__ drops the trailing comma for methods with no other parameter,
// such as Close. The macro is undefined after the tables so it does not leak into files that
// include this one.
#define ONYX_WV2_METHOD(Self, name, ...) HRESULT(STDMETHODCALLTYPE* name)(Self * self, ##__VA_ARGS__)

// IUnknown's three slots, typed with the owning object, so calls such as
// unknown.QueryInterface(controller, ...) take the right pointer without a cast.
template <class Self>
struct UnknownSlots {
  // Fills *out with another interface of the same object, such as kIID_Controller2 in
  // OnController, and fails when the object lacks it.
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self* self, REFIID iid, void** out);
  ULONG(STDMETHODCALLTYPE* AddRef)(Self* self);
  ULONG(STDMETHODCALLTYPE* Release)(Self* self);
};

struct Environment;
struct Controller;
struct WebView;
struct Settings;
struct WebResourceRequest;
struct WebResourceResponse;
struct WebResourceRequestedEventArgs;
struct WebMessageReceivedEventArgs;
struct NavigationStartingEventArgs;
struct NewWindowRequestedEventArgs;
struct Deferral;

// Handlers the shell implements: IUnknown, then Invoke.
template <class Self, class... Args>
struct HandlerVtbl {
  // Self is the handler type itself, so IUnknown's methods receive the handler object.
  UnknownSlots<Self> unknown;
  // Slot 3, with the arguments in the order Args lists them: a result code then an object for
  // completions, and sender then event arguments for events.
  HRESULT(STDMETHODCALLTYPE* Invoke)(Self* self, Args... args);
};
// A handler is laid out as a single pointer to its table, the same shape as every runtime object
// below.
template <class... Args>
struct Handler {
  const HandlerVtbl<Handler, Args...>* vtbl;
};

// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
using EnvironmentCompletedHandler = Handler<HRESULT, Environment*>;
// ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
using ControllerCompletedHandler = Handler<HRESULT, Controller*>;
// ICoreWebView2WebResourceRequestedEventHandler
using WebResourceRequestedHandler = Handler<WebView*, WebResourceRequestedEventArgs*>;
// ICoreWebView2WebMessageReceivedEventHandler
using WebMessageReceivedHandler = Handler<WebView*, WebMessageReceivedEventArgs*>;
// ICoreWebView2NavigationStartingEventHandler
using NavigationStartingHandler = Handler<WebView*, NavigationStartingEventArgs*>;
// ICoreWebView2NewWindowRequestedEventHandler
using NewWindowRequestedHandler = Handler<WebView*, NewWindowRequestedEventArgs*>;

// ICoreWebView2Environment
struct EnvironmentVtbl {
  UnknownSlots<Environment> unknown;
  // Asynchronous: the handler's Invoke later receives the result and the controller, which is
  // where OnController comes in. parent is the window the web view fills.
  ONYX_WV2_METHOD(Environment, CreateCoreWebView2Controller, HWND parent,
                  ControllerCompletedHandler* handler);
  // The only way OnPageRequest builds a response. content may be null, as it is for the 404, and
  // headers is one string of header lines.
  ONYX_WV2_METHOD(Environment, CreateWebResourceResponse, IStream* content, int statusCode,
                  LPCWSTR reasonPhrase, LPCWSTR headers, WebResourceResponse** response);
  ONYX_WV2_METHOD(Environment, get_BrowserVersionString, LPWSTR* version);
  // Together with the next slot, this makes the table eight slots long, as the size check below
  // requires.
  void* add_NewBrowserVersionAvailable;
  void* remove_NewBrowserVersionAvailable;
};
// Each runtime object is just a pointer to its table, and calls go through obj->vtbl->Method(obj,
// ...).
struct Environment {
  const EnvironmentVtbl* vtbl;
};

// ICoreWebView2Controller, and ICoreWebView2Controller2 which extends it.
struct ControllerVtbl {
  UnknownSlots<Controller> unknown;
  // Slot 3. In each property pair here the getter comes before the setter, so put_IsVisible is
  // slot 4.
  void* get_IsVisible;
  ONYX_WV2_METHOD(Controller, put_IsVisible, BOOL visible);
  void* get_Bounds;
  // A RECT by value in the parent window's client coordinates; ResizeWebView passes the whole
  // client rectangle.
  ONYX_WV2_METHOD(Controller, put_Bounds, RECT bounds);
  // Five slots, 7 to 11, so MoveFocus lands at 12.
  void* zoomSlots[5];  // get/put_ZoomFactor, add/remove_ZoomFactorChanged,
                       // SetBoundsAndZoomFactor
  ONYX_WV2_METHOD(Controller, MoveFocus, MoveFocusReason reason);
  // Eight slots, 13 to 20: one add and one remove for each of four events.
  void* focusEventSlots[8];  // add/remove_MoveFocusRequested, _GotFocus, _LostFocus,
                             // _AcceleratorKeyPressed
  void* get_ParentWindow;
  void* put_ParentWindow;
  // WM_MOVE calls this to tell the web view that its window has moved.
  ONYX_WV2_METHOD(Controller, NotifyParentWindowPositionChanged);
  // Called when the window is destroyed, and also when a controller arrives after the window has
  // already closed.
  ONYX_WV2_METHOD(Controller, Close);
  // Hands out the web view hosted by the controller; OnController keeps it in view_.
  ONYX_WV2_METHOD(Controller, get_CoreWebView2, WebView** webView);
  // ICoreWebView2Controller2
  void* get_DefaultBackgroundColor;
  // Slots 26 and 27 exist only in the Controller2 table. Call them only through a pointer that
  // QueryInterface returned for kIID_Controller2, since a plain Controller's table may end at slot
  // 25.
  ONYX_WV2_METHOD(Controller, put_DefaultBackgroundColor, Color color);
};
struct Controller {
  const ControllerVtbl* vtbl;
};

// ICoreWebView2
struct WebViewVtbl {
  UnknownSlots<WebView> unknown;
  // OnController changes these settings before the first navigation, so the first document already
  // runs under them.
  ONYX_WV2_METHOD(WebView, get_Settings, Settings** settings);
  void* get_Source;
  // Starts loading uri; for addresses that match a filter, the document's requests come back
  // through WebResourceRequested.
  ONYX_WV2_METHOD(WebView, Navigate, LPCWSTR uri);
  void* NavigateToString;
  ONYX_WV2_METHOD(WebView, add_NavigationStarting, NavigationStartingHandler* handler,
                  EventToken* token);
  // Twenty-one slots, 8 to 28, which put ExecuteScript at 29 and PostWebMessageAsJson at 32.
  void* navigationEventSlots[21];  // remove_NavigationStarting through
                                   // RemoveScriptToExecuteOnDocumentCreated
  void* ExecuteScript;
  void* CapturePreview;
  void* Reload;
  // json must be a single JSON value as UTF-16 text. Answer and EmitEvent check the JSON before it
  // gets here.
  ONYX_WV2_METHOD(WebView, PostWebMessageAsJson, LPCWSTR json);
  void* PostWebMessageAsString;
  ONYX_WV2_METHOD(WebView, add_WebMessageReceived, WebMessageReceivedHandler* handler,
                  EventToken* token);
  // Nine slots, 35 to 43, so add_NewWindowRequested sits at 44.
  void* historyAndDevToolsSlots[9];  // remove_WebMessageReceived through Stop
  ONYX_WV2_METHOD(WebView, add_NewWindowRequested, NewWindowRequestedHandler* handler,
                  EventToken* token);
  // Ten slots, 45 to 54, so add_WebResourceRequested sits at 55.
  void* titleAndHostObjectSlots[10];  // remove_NewWindowRequested through
                                      // get_ContainsFullScreenElement
  ONYX_WV2_METHOD(WebView, add_WebResourceRequested, WebResourceRequestedHandler* handler,
                  EventToken* token);
  void* remove_WebResourceRequested;
  // uri is a wildcard pattern. Without a matching filter the WebResourceRequested handler is never
  // called, which is why OnController adds kPageFilter for every resource context.
  ONYX_WV2_METHOD(WebView, AddWebResourceRequestedFilter, LPCWSTR uri,
                  WebResourceContext context);
  void* RemoveWebResourceRequestedFilter;
  // With the remove that follows, this closes the table at 61 slots, slots 59 and 60.
  void* add_WindowCloseRequested;
  void* remove_WindowCloseRequested;
};
struct WebView {
  const WebViewVtbl* vtbl;
};

// ICoreWebView2Settings
struct SettingsVtbl {
  UnknownSlots<Settings> unknown;
  // Settings come in getter/setter pairs from slot 3, so every named setter has an even index from
  // 6 to 18.
  void* get_IsScriptEnabled;
  void* put_IsScriptEnabled;
  void* get_IsWebMessageEnabled;
  // Must stay TRUE, since OnWebMessage and PostToPage carry the whole bridge over web messages.
  ONYX_WV2_METHOD(Settings, put_IsWebMessageEnabled, BOOL enabled);
  void* get_AreDefaultScriptDialogsEnabled;
  void* put_AreDefaultScriptDialogsEnabled;
  void* get_IsStatusBarEnabled;
  ONYX_WV2_METHOD(Settings, put_IsStatusBarEnabled, BOOL enabled);
  void* get_AreDevToolsEnabled;
  ONYX_WV2_METHOD(Settings, put_AreDevToolsEnabled, BOOL enabled);
  void* get_AreDefaultContextMenusEnabled;
  ONYX_WV2_METHOD(Settings, put_AreDefaultContextMenusEnabled, BOOL enabled);
  void* get_AreHostObjectsAllowed;
  ONYX_WV2_METHOD(Settings, put_AreHostObjectsAllowed, BOOL allowed);
  void* get_IsZoomControlEnabled;
  ONYX_WV2_METHOD(Settings, put_IsZoomControlEnabled, BOOL enabled);
  // The last pair, slots 19 and 20, brings the table to 21 slots.
  void* get_IsBuiltInErrorPageEnabled;
  void* put_IsBuiltInErrorPageEnabled;
};
struct Settings {
  const SettingsVtbl* vtbl;
};

// ICoreWebView2WebResourceRequest
struct WebResourceRequestVtbl {
  UnknownSlots<WebResourceRequest> unknown;
  // The string is allocated by the runtime; OnPageRequest passes it straight to TakeString.
  ONYX_WV2_METHOD(WebResourceRequest, get_Uri, LPWSTR* uri);
  void* put_Uri;
  ONYX_WV2_METHOD(WebResourceRequest, get_Method, LPWSTR* method);
  void* put_Method;
  void* get_Content;
  void* put_Content;
  // Last slot, slot 9, giving ten slots in all.
  void* get_Headers;
};
struct WebResourceRequest {
  const WebResourceRequestVtbl* vtbl;
};

// ICoreWebView2WebResourceResponse: made by the environment and handed back unopened.
struct WebResourceResponseVtbl {
  UnknownSlots<WebResourceResponse> unknown;
  // Seven slots after IUnknown. No assertion checks this table because the shell calls none of its
  // methods.
  void* responseSlots[7];  // get/put_Content, get_Headers, get/put_StatusCode, get/put_ReasonPhrase
};
struct WebResourceResponse {
  const WebResourceResponseVtbl* vtbl;
};

// ICoreWebView2WebResourceRequestedEventArgs
struct WebResourceRequestedEventArgsVtbl {
  UnknownSlots<WebResourceRequestedEventArgs> unknown;
  // Slot 3; OnPageRequest reads the URI and method from the request it returns.
  ONYX_WV2_METHOD(WebResourceRequestedEventArgs, get_Request, WebResourceRequest** request);
  void* get_Response;
  // Slot 5. The response set here is the one the web view serves for this request.
  ONYX_WV2_METHOD(WebResourceRequestedEventArgs, put_Response, WebResourceResponse* response);
  // Never needed here, because each response is set before the handler returns.
  void* GetDeferral;
  void* get_ResourceContext;
};
struct WebResourceRequestedEventArgs {
  const WebResourceRequestedEventArgsVtbl* vtbl;
};

// ICoreWebView2WebMessageReceivedEventArgs
struct WebMessageReceivedEventArgsVtbl {
  UnknownSlots<WebMessageReceivedEventArgs> unknown;
  // The address of the document that sent the message, checked against the page before the JSON is
  // read.
  ONYX_WV2_METHOD(WebMessageReceivedEventArgs, get_Source, LPWSTR* source);
  // The message as JSON text, parsed by ParseCallMessage.
  ONYX_WV2_METHOD(WebMessageReceivedEventArgs, get_WebMessageAsJson, LPWSTR* json);
  void* TryGetWebMessageAsString;
};
struct WebMessageReceivedEventArgs {
  const WebMessageReceivedEventArgsVtbl* vtbl;
};

// ICoreWebView2NavigationStartingEventArgs
struct NavigationStartingEventArgsVtbl {
  UnknownSlots<NavigationStartingEventArgs> unknown;
  ONYX_WV2_METHOD(NavigationStartingEventArgs, get_Uri, LPWSTR* uri);
  // Slot 4. TRUE only when the user started the navigation; both handlers open the browser only in
  // that case.
  ONYX_WV2_METHOD(NavigationStartingEventArgs, get_IsUserInitiated, BOOL* userInitiated);
  void* get_IsRedirected;
  void* get_RequestHeaders;
  void* get_Cancel;
  // Slot 8. Setting TRUE stops this navigation; OnNavigationStarting does this for every address
  // outside the page.
  ONYX_WV2_METHOD(NavigationStartingEventArgs, put_Cancel, BOOL cancel);
  void* get_NavigationId;
};
struct NavigationStartingEventArgs {
  const NavigationStartingEventArgsVtbl* vtbl;
};

// ICoreWebView2NewWindowRequestedEventArgs
struct NewWindowRequestedEventArgsVtbl {
  UnknownSlots<NewWindowRequestedEventArgs> unknown;
  ONYX_WV2_METHOD(NewWindowRequestedEventArgs, get_Uri, LPWSTR* uri);
  void* put_NewWindow;
  void* get_NewWindow;
  // Slot 6. Marking the request handled without calling put_NewWindow leaves it with no new
  // window.
  ONYX_WV2_METHOD(NewWindowRequestedEventArgs, put_Handled, BOOL handled);
  void* get_Handled;
  // Slot 8, after get_Handled; read the same way as in NavigationStartingEventArgs.
  ONYX_WV2_METHOD(NewWindowRequestedEventArgs, get_IsUserInitiated, BOOL* userInitiated);
  void* GetDeferral;
  void* get_WindowFeatures;
};
struct NewWindowRequestedEventArgs {
  const NewWindowRequestedEventArgsVtbl* vtbl;
};

#undef ONYX_WV2_METHOD

// Interface ids, as the reference gives them.
inline constexpr GUID kIID_Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr GUID kIID_Controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
// OnController queries for this to decide whether put_DefaultBackgroundColor may be called.
inline constexpr GUID kIID_Controller2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr GUID kIID_WebView = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID kIID_Settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
// Each handler id is passed along with its lambda to Callback::Make or AddHandler.
inline constexpr GUID kIID_EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIID_ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIID_WebResourceRequestedHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID kIID_WebMessageReceivedHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kIID_NavigationStartingHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIID_NewWindowRequestedHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};

// The runtime's own entry point, exported by EmbeddedBrowserWebView.dll: what the SDK's
// loader calls once it has found the installed runtime. runtimeType 0 is the installed
// (Evergreen) runtime.
using CreateEnvironmentInternalFn = HRESULT(STDMETHODCALLTYPE*)(
    bool checkRunningInstance, int runtimeType, LPCWSTR userDataFolder, IUnknown* options,
    EnvironmentCompletedHandler* handler);
// A narrow string, the form in which GetProcAddress takes an export name.
inline constexpr const char* kCreateEnvironmentExport =
    "CreateWebViewEnvironmentWithOptionsInternal";

// Slot index of a table member, counting pointer-sized slots from the start.
#define ONYX_WV2_SLOT(Vtbl, member) (offsetof(Vtbl, member) / sizeof(void*))
// Every slot a pointer: no padding can hide a miscount.
static_assert(sizeof(EnvironmentVtbl) == 8 * sizeof(void*));
// 28 = IUnknown's 3, plus 23 controller slots up to get_CoreWebView2, plus the 2 Controller2
// slots.
static_assert(sizeof(ControllerVtbl) == 28 * sizeof(void*));
// 61: the last named method, AddWebResourceRequestedFilter, is at 57, and three more slots follow.
static_assert(sizeof(WebViewVtbl) == 61 * sizeof(void*));
// 21 = IUnknown's 3 plus nine getter/setter pairs.
static_assert(sizeof(SettingsVtbl) == 21 * sizeof(void*));
static_assert(sizeof(WebResourceRequestVtbl) == 10 * sizeof(void*));
static_assert(sizeof(WebResourceRequestedEventArgsVtbl) == 8 * sizeof(void*));
static_assert(sizeof(WebMessageReceivedEventArgsVtbl) == 6 * sizeof(void*));
static_assert(sizeof(NavigationStartingEventArgsVtbl) == 10 * sizeof(void*));
static_assert(sizeof(NewWindowRequestedEventArgsVtbl) == 11 * sizeof(void*));

// The slot is offsetof divided by the pointer size. For example, on a 64-bit build
// CreateCoreWebView2Controller is at offset 24, and 24 / 8 gives slot 3; a 32-bit build gives 12 /
// 4, also 3.
static_assert(ONYX_WV2_SLOT(EnvironmentVtbl, CreateCoreWebView2Controller) == 3);
static_assert(ONYX_WV2_SLOT(EnvironmentVtbl, CreateWebResourceResponse) == 4);
static_assert(ONYX_WV2_SLOT(EnvironmentVtbl, get_BrowserVersionString) == 5);

static_assert(ONYX_WV2_SLOT(ControllerVtbl, put_IsVisible) == 4);
static_assert(ONYX_WV2_SLOT(ControllerVtbl, put_Bounds) == 6);
// 12 = 3 + get/put_IsVisible + get/put_Bounds + the five zoom slots.
static_assert(ONYX_WV2_SLOT(ControllerVtbl, MoveFocus) == 12);
// 23 = MoveFocus at 12, then the eight focus-event slots and the two ParentWindow slots.
static_assert(ONYX_WV2_SLOT(ControllerVtbl, NotifyParentWindowPositionChanged) == 23);
static_assert(ONYX_WV2_SLOT(ControllerVtbl, Close) == 24);
static_assert(ONYX_WV2_SLOT(ControllerVtbl, get_CoreWebView2) == 25);
static_assert(ONYX_WV2_SLOT(ControllerVtbl, put_DefaultBackgroundColor) == 27);

static_assert(ONYX_WV2_SLOT(WebViewVtbl, get_Settings) == 3);
static_assert(ONYX_WV2_SLOT(WebViewVtbl, Navigate) == 5);
static_assert(ONYX_WV2_SLOT(WebViewVtbl, add_NavigationStarting) == 7);
// 32 = the 21 navigation slots ending at 28, then ExecuteScript, CapturePreview and Reload at 29
// to 31.
static_assert(ONYX_WV2_SLOT(WebViewVtbl, PostWebMessageAsJson) == 32);
static_assert(ONYX_WV2_SLOT(WebViewVtbl, add_WebMessageReceived) == 34);
static_assert(ONYX_WV2_SLOT(WebViewVtbl, add_NewWindowRequested) == 44);
// 55 = add_NewWindowRequested at 44, followed by the ten slots 45 to 54.
static_assert(ONYX_WV2_SLOT(WebViewVtbl, add_WebResourceRequested) == 55);
static_assert(ONYX_WV2_SLOT(WebViewVtbl, AddWebResourceRequestedFilter) == 57);

static_assert(ONYX_WV2_SLOT(SettingsVtbl, put_IsWebMessageEnabled) == 6);
static_assert(ONYX_WV2_SLOT(SettingsVtbl, put_IsStatusBarEnabled) == 10);
static_assert(ONYX_WV2_SLOT(SettingsVtbl, put_AreDevToolsEnabled) == 12);
static_assert(ONYX_WV2_SLOT(SettingsVtbl, put_AreDefaultContextMenusEnabled) == 14);
static_assert(ONYX_WV2_SLOT(SettingsVtbl, put_AreHostObjectsAllowed) == 16);
static_assert(ONYX_WV2_SLOT(SettingsVtbl, put_IsZoomControlEnabled) == 18);

static_assert(ONYX_WV2_SLOT(WebResourceRequestVtbl, get_Uri) == 3);
static_assert(ONYX_WV2_SLOT(WebResourceRequestVtbl, get_Method) == 5);
static_assert(ONYX_WV2_SLOT(WebResourceRequestedEventArgsVtbl, get_Request) == 3);
static_assert(ONYX_WV2_SLOT(WebResourceRequestedEventArgsVtbl, put_Response) == 5);
static_assert(ONYX_WV2_SLOT(WebMessageReceivedEventArgsVtbl, get_Source) == 3);
static_assert(ONYX_WV2_SLOT(WebMessageReceivedEventArgsVtbl, get_WebMessageAsJson) == 4);
static_assert(ONYX_WV2_SLOT(NavigationStartingEventArgsVtbl, get_Uri) == 3);
static_assert(ONYX_WV2_SLOT(NavigationStartingEventArgsVtbl, get_IsUserInitiated) == 4);
// 8 = get_Uri, get_IsUserInitiated, get_IsRedirected, get_RequestHeaders and get_Cancel at 3 to 7,
// then put_Cancel.
static_assert(ONYX_WV2_SLOT(NavigationStartingEventArgsVtbl, put_Cancel) == 8);
static_assert(ONYX_WV2_SLOT(NewWindowRequestedEventArgsVtbl, get_Uri) == 3);
static_assert(ONYX_WV2_SLOT(NewWindowRequestedEventArgsVtbl, put_Handled) == 6);
// 8 = get_Uri at 3, the two NewWindow slots, put_Handled at 6 and get_Handled at 7.
static_assert(ONYX_WV2_SLOT(NewWindowRequestedEventArgsVtbl, get_IsUserInitiated) == 8);
using EnvironmentCompletedVtbl = HandlerVtbl<EnvironmentCompletedHandler, HRESULT, Environment*>;
// Invoke follows IUnknown's three slots. Every Handler comes from the same template, so checking
// this one instance covers the layout they all share.
static_assert(ONYX_WV2_SLOT(EnvironmentCompletedVtbl, Invoke) == 3);
#undef ONYX_WV2_SLOT

}  // namespace onyx::shell::win::wv2
