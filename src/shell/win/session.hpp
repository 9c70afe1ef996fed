// One run of the Windows window shell: the window, its web view and the threads working
// for the page. Window and web view state is only touched on the window's thread.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "shell/calls.hpp"
#include "shell/win/com.hpp"
#include "shell/win/runtime.hpp"
#include "shell/win/window.hpp"
#include "shell/window_session.hpp"

namespace onyx::shell::win {

class Session final : public WindowSession {
 public:
  Session(app::Bindings& bindings, AssetLookup findAsset);
  ~Session() override;

  // Runs the window until it closes; the exit status of Run.
  int Run();

  // The shell's services, from any thread (through ShellPort).
  void EmitEvent(std::string_view name, const std::string& payloadJSON) override;
  void OpenURL(const std::string& url) override;
  void RestoreAndShow() override;

 private:
  // window.cpp: the window, the instance window and the window thread's work queue.
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK InstanceProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT OnWindowMessage(UINT msg, WPARAM wp, LPARAM lp);
  bool MakeInstanceWindow();
  bool OpenWindow();
  void OnSecondLaunch(const COPYDATASTRUCT* data);
  void OnWindowThread(std::function<void()> fn) override;
  void RunPosted();
  void ApplyFrameTheme();
  void Fail(const std::string& why);  // logs, closes the window, and Run answers 1
  void AfterWindowClosed();

  // webview.cpp: the web view, the page's calls and events.
  void StartWebView(const InstalledRuntime& runtime);
  HRESULT OnEnvironment(HRESULT hr, wv2::Environment* env);
  HRESULT OnController(HRESULT hr, wv2::Controller* controller);
  HRESULT OnPageRequest(wv2::WebResourceRequestedEventArgs* args);
  HRESULT OnWebMessage(wv2::WebMessageReceivedEventArgs* args);
  HRESULT OnNavigationStarting(wv2::NavigationStartingEventArgs* args);
  HRESULT OnNewWindow(wv2::NewWindowRequestedEventArgs* args);
  void Answer(const CallMessage& call, const app::CallOutcome& out);
  void PostToPage(const std::string& json);
  void ResizeWebView();
  void CloseWebView();

  // Window thread only.
  HWND instance_ = nullptr;  // message-only: second launches and posted work
  HWND window_ = nullptr;    // null once closed
  bool failed_ = false;
  bool closedDown_ = false;  // the stop hook has run
  bool pageStarted_ = false;  // the page has made its first call, so it listens for events
  ComPtr<wv2::Environment> environment_;
  ComPtr<wv2::Controller> controller_;
  ComPtr<wv2::WebView> view_;

  std::mutex postedMu_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace onyx::shell::win
