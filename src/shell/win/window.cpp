#include "shell/win/window.hpp"

#include <windows.h>
// after windows.h, whose types they use
#include <dwmapi.h>
#include <shellapi.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/sys.hpp"
#include "shell/win/session.hpp"

namespace onyx::shell::win {

namespace {

constexpr COLORREF kBackground = RGB(5, 3, 2);
constexpr int kIconID = 1;  // the icon group in OnyxPlayer.rc
constexpr const wchar_t* kWindowClass = L"com.onyxveil.Player.Window";
constexpr const wchar_t* kInstanceClass = L"com.onyxveil.Player.Instance";
constexpr const wchar_t* kTitle = L"ONYXVEIL Player";
constexpr UINT kRunPosted = WM_APP + 1;
// Marks a second launch's WM_COPYDATA ("ONYX").
constexpr ULONG_PTR kSecondLaunchTag = 0x4F4E5958;

// Functions of newer Windows versions, looked up so the program still starts on older ones.
template <class Fn>
Fn SystemFunction(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  if (m == nullptr) m = LoadLibraryW(module);
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

UINT DpiOf(HWND hwnd) {
  static auto forWindow = SystemFunction<UINT(WINAPI*)(HWND)>(L"user32.dll", "GetDpiForWindow");
  static auto forSystem = SystemFunction<UINT(WINAPI*)()>(L"user32.dll", "GetDpiForSystem");
  if (hwnd && forWindow) return forWindow(hwnd);
  if (forSystem) return forSystem();
  HDC dc = GetDC(nullptr);
  UINT dpi = dc ? static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSX)) : 96;
  if (dc) ReleaseDC(nullptr, dc);
  return dpi ? dpi : 96;
}

// The outer size of a window whose inside is w x h at 96 DPI, scaled to dpi.
SIZE OuterSize(int w, int h, UINT dpi) {
  static auto adjustForDpi = SystemFunction<BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT)>(
      L"user32.dll", "AdjustWindowRectExForDpi");
  RECT r = {0, 0, MulDiv(w, static_cast<int>(dpi), 96), MulDiv(h, static_cast<int>(dpi), 96)};
  if (adjustForDpi) {
    adjustForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  } else {
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
  }
  return {r.right - r.left, r.bottom - r.top};
}

unsigned long WindowsBuild() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  static auto getVersion = SystemFunction<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion");
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  if (getVersion == nullptr || getVersion(&info) != 0 || info.dwMajorVersion < 10) return 0;
  return info.dwBuildNumber;
}

bool HighContrast() {
  HIGHCONTRASTW hc = {};
  hc.cbSize = sizeof(hc);
  return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(hc), &hc, 0) &&
         (hc.dwFlags & HCF_HIGHCONTRASTON) != 0;
}

// This process's arguments (without the program) as UTF-8.
std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.push_back(core::sys::Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

// A second launch: hand the arguments and working folder to the running instance and end.
// The first instance may still be starting, so its window is looked for a little while.
int HandOver() {
  HWND target = nullptr;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((target = FindWindowExW(HWND_MESSAGE, nullptr, kInstanceClass, nullptr)) == nullptr &&
         std::chrono::steady_clock::now() < until) {
    Sleep(50);
  }
  if (target == nullptr) return 0;
  wchar_t cwd[MAX_PATH + 1] = {};
  DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, cwd);
  std::string text =
      EncodeLaunchMessage({Arguments(), n > 0 && n <= MAX_PATH ? core::sys::Narrow(cwd) : ""});
  // The running instance may bring its window to the front, which Windows allows only to
  // the program the user just started, or to whom it passes the right.
  DWORD pid = 0;
  GetWindowThreadProcessId(target, &pid);
  if (pid) AllowSetForegroundWindow(pid);
  COPYDATASTRUCT data = {kSecondLaunchTag, static_cast<DWORD>(text.size()), text.data()};
  DWORD_PTR result = 0;
  SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                      5000, &result);
  return 0;
}

}  // namespace

int Run(app::Bindings& bindings, const Options& options) {
  // One instance per logon session: the lock lives in the session's own namespace and
  // ends with the process.
  std::wstring lockName = std::wstring(L"Local\\") + kAppID;
  HANDLE lock = CreateMutexW(nullptr, FALSE, lockName.c_str());
  if (lock == nullptr) {
    log::Printf("webview2 window shell: single-instance lock: {}",
                core::sys::SystemMessage(GetLastError()));
    return 1;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(lock);
    return HandOver();
  }
  // The second line of defence: a program of ours that takes no part in the hand-over
  // (browser mode) may hold the same data.
  if (!bindings.ClaimDataFolder()) {
    CloseHandle(lock);
    return 1;
  }
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  int status = 1;
  {
    Session session(bindings, options.findAsset);
    status = session.Run();
  }
  if (SUCCEEDED(com)) CoUninitialize();
  CloseHandle(lock);
  return status;
}

Session::Session(app::Bindings& bindings, AssetLookup findAsset)
    : WindowSession(bindings, std::move(findAsset)) {}

Session::~Session() {
  if (instance_) DestroyWindow(instance_);
}

int Session::Run() {
  if (!MakeInstanceWindow()) return 1;
  // Second launches are answered from here on, also while the runtime is offered.
  auto runtime = EnsureRuntime();
  if (!runtime) {
    log::Printf("webview2 window shell: {}", runtime.error().Message());
    return 1;
  }
  log::Printf("webview2 window shell: runtime {} ({})", FormatRuntimeVersion(runtime->version),
              core::sys::Narrow(runtime->library.wstring()));
  if (!OpenWindow()) return 1;
  StartWebView(*runtime);
  if (failed_) return 1;  // the runtime refused at once: the start hook never runs

  // The start hook runs while the page loads.
  StartApplication();

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  AfterWindowClosed();
  return failed_ ? 1 : 0;
}

bool Session::MakeInstanceWindow() {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = InstanceProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kInstanceClass;
  RegisterClassExW(&wc);
  instance_ = CreateWindowExW(0, kInstanceClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, this);
  if (instance_ == nullptr) {
    log::Printf("webview2 window shell: create the instance window: {}",
                core::sys::SystemMessage(GetLastError()));
    return false;
  }
  return true;
}

bool Session::OpenWindow() {
  HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = self;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The page's own background, shown until the page has painted.
  wc.hbrBackground = CreateSolidBrush(kBackground);
  wc.hIcon = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(kIconID), IMAGE_ICON,
                                           GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                                           LR_DEFAULTCOLOR));
  wc.hIconSm = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(kIconID), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);

  // Centred in the primary monitor's work area, at its scale.
  RECT work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  SIZE size = OuterSize(kWindowWidth, kWindowHeight, DpiOf(nullptr));
  int x = work.left + std::max<LONG>(0, (work.right - work.left - size.cx) / 2);
  int y = work.top + std::max<LONG>(0, (work.bottom - work.top - size.cy) / 2);
  window_ = CreateWindowExW(0, kWindowClass, kTitle, WS_OVERLAPPEDWINDOW, x, y, size.cx, size.cy,
                            nullptr, nullptr, self, this);
  if (window_ == nullptr) {
    log::Printf("webview2 window shell: create the window: {}",
                core::sys::SystemMessage(GetLastError()));
    return false;
  }
  windowOpened_ = true;
  ApplyFrameTheme();
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
  return true;
}

// Dark title bar and frame whatever the system's setting, where Windows offers it; in high
// contrast the system's own colours stay (the attribute is set back to light).
void Session::ApplyFrameTheme() {
  auto attribute = DarkFrameAttribute(WindowsBuild());
  if (!attribute) return;
  BOOL dark = HighContrast() ? FALSE : TRUE;
  DwmSetWindowAttribute(window_, static_cast<DWORD>(*attribute), &dark, sizeof(dark));
}

LRESULT CALLBACK Session::InstanceProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* s = reinterpret_cast<Session*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (s != nullptr && msg == kRunPosted) {
    s->RunPosted();
    return 0;
  }
  if (s != nullptr && msg == WM_COPYDATA) {
    s->OnSecondLaunch(reinterpret_cast<const COPYDATASTRUCT*>(lp));
    return TRUE;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void Session::OnSecondLaunch(const COPYDATASTRUCT* data) {
  if (data == nullptr || data->dwData != kSecondLaunchTag || data->lpData == nullptr) return;
  auto launch =
      ParseLaunchMessage(std::string_view(static_cast<const char*>(data->lpData), data->cbData));
  if (launch) HandOverSecondLaunch(std::move(launch->Args), std::move(launch->Cwd));
}

LRESULT CALLBACK Session::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* s = static_cast<Session*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
    s->window_ = hwnd;  // messages arrive before CreateWindowExW returns
  }
  auto* s = reinterpret_cast<Session*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (s == nullptr || s->window_ != hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
  return s->OnWindowMessage(msg, wp, lp);
}

LRESULT Session::OnWindowMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_GETMINMAXINFO: {
      SIZE min = OuterSize(kWindowMinWidth, kWindowMinHeight, DpiOf(window_));
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      info->ptMinTrackSize = {min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(window_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      // Minimised, the page keeps its size (and keeps playing).
      if (wp != SIZE_MINIMIZED) ResizeWebView();
      return 0;
    case WM_MOVE:
      if (controller_) controller_->vtbl->NotifyParentWindowPositionChanged(controller_.get());
      return 0;
    case WM_SETFOCUS:
      if (controller_) controller_->vtbl->MoveFocus(controller_.get(), wv2::kMoveFocusProgrammatic);
      return 0;
    case WM_SETTINGCHANGE:
    case WM_THEMECHANGED:
      ApplyFrameTheme();
      break;
    case WM_CLOSE:
      DestroyWindow(window_);
      return 0;
    case WM_ENDSESSION:
      // Windows ends the process once this returns: close the window the ordinary way and
      // run the stop hook now, so queued work is saved.
      if (wp) {
        DestroyWindow(window_);
        AfterWindowClosed();
      }
      return 0;
    case WM_DESTROY:
      CloseWebView();
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, msg, wp, lp);
}

void Session::OnWindowThread(std::function<void()> fn) {
  {
    std::lock_guard lock(postedMu_);
    posted_.push_back(std::move(fn));
  }
  PostMessageW(instance_, kRunPosted, 0, 0);
}

void Session::RunPosted() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(postedMu_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

void Session::Fail(const std::string& why) {
  log::Printf("webview2 window shell: {}", why);
  failed_ = true;
  if (window_) DestroyWindow(window_);
}

void Session::AfterWindowClosed() {
  if (closedDown_) return;
  closedDown_ = true;
  StopApplication();
  // Replies and events queued for the page that is gone: release what they hold.
  RunPosted();
  environment_.Reset();
}

void Session::RestoreAndShow() {
  OnWindowThread([this] {
    if (!window_) return;
    if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
  });
}

}  // namespace onyx::shell::win
