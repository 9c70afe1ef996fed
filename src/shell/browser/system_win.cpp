#include <windows.h>
// after windows.h, whose types they use
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/sys.hpp"
#include "core/thread.hpp"
#include "shell/browser/system.hpp"

namespace onyx::shell::browser::sys {

namespace {

// A closing console window, a logoff or a shutdown ends the process as soon as the handler
// returns (or after about five seconds): the handler waits for the stop hook that long.
constexpr auto kCloseWait = std::chrono::seconds(5);

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  bool done = false;
};

StopState& State() {
  static StopState s;
  return s;
}

BOOL WINAPI OnControlEvent(DWORD event) {
  auto& s = State();
  std::unique_lock lk(s.mu);
  s.requested = true;
  s.cv.notify_all();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    s.cv.wait_for(lk, kCloseWait, [&] { return s.done; });
  }
  return TRUE;  // handled: no default handler ends the process under us
}

bool Usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Standard output and error that lead nowhere go to the console we now have.
void ReopenOnConsole(bool out, bool err) {
  auto reopen = [](DWORD which, FILE* stream) {
    HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    SetStdHandle(which, h);
    (void)std::freopen("CONOUT$", "w", stream);
  };
  if (!out) reopen(STD_OUTPUT_HANDLE, stdout);
  if (!err) reopen(STD_ERROR_HANDLE, stderr);
}

}  // namespace

// Control events reach only a process with a console. A window program started from a
// console shares it; started from none (a shortcut, another program), it gets a console of
// its own, which shows the page address and whose closing stops the program. Output that
// was redirected stays where it was sent. The events come on a thread the system starts
// for them, so the handler may be set at any time.
void HoldStopRequests() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (GetConsoleWindow() == nullptr && !AttachConsole(ATTACH_PARENT_PROCESS)) {
      HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
      bool outOK = Usable(out), errOK = Usable(err);
      if (AllocConsole()) {
        if (outOK) SetStdHandle(STD_OUTPUT_HANDLE, out);
        if (errOK) SetStdHandle(STD_ERROR_HANDLE, err);
        ReopenOnConsole(outOK, errOK);
      }
    }
    // A process started in a new process group has Ctrl+C turned off: turn it on again.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnControlEvent, TRUE);
  });
}

void WaitForStopRequest() {
  auto& s = State();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.requested; });
}

void StopDone() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.done = true;
  s.cv.notify_all();
}

void UseParentConsole() {
  bool out = Usable(GetStdHandle(STD_OUTPUT_HANDLE));
  bool err = Usable(GetStdHandle(STD_ERROR_HANDLE));
  if (out && err) return;  // a console program, or output redirected by whoever started us
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started from no console
  ReopenOnConsole(out, err);
}

void OpenInBrowser(const std::string& url, std::function<void(const std::string&)> report) {
  // ShellExecute may hand the address to a COM server: a thread of its own with COM set up
  // as the function asks, so the caller never waits for a browser to start.
  auto started = core::StartDetached("open " + url, [url, report] {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    std::wstring wide = core::sys::Widen(url);
    auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) {
      report(fmt::format("open {}: {}", url, core::sys::SystemMessage(GetLastError())));
    }
    if (SUCCEEDED(com)) CoUninitialize();
  });
  if (!started) report(started.error().Message());
}

}  // namespace onyx::shell::browser::sys
