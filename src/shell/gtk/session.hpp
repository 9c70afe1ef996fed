// One run of the window shell: the GtkApplication, its one window and web view, and the
// threads working for the page. Main-thread state is only touched on the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "app/shell.hpp"
#include "shell/gtk/window.hpp"
#include "shell/window_session.hpp"

namespace onyx::shell::gtk {

class Session final : public WindowSession {
 public:
  Session(app::Bindings& bindings, AssetLookup findAsset);
  ~Session() override;

  int Run(int argc, char** argv);

  // The shell's services, from any thread (through ShellPort).
  void EmitEvent(std::string_view name, const std::string& payloadJSON) override;
  void OpenURL(const std::string& url) override;
  void RestoreAndShow() override;

 private:
  // window.cpp: application life cycle and the window.
  static int OnCommandLine(GApplication* app, GApplicationCommandLine* cmd, gpointer self);
  static void OnActivate(GApplication* app, gpointer self);
  static gboolean OnQuitSignal(gpointer self);
  void OpenWindow();
  void AfterWindowClosed();
  void OnWindowThread(std::function<void()> fn) override;

  // webview.cpp: the web view, the page's calls and events.
  WebKitWebView* MakeWebView();
  static gboolean OnCallMessage(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer self);
  void ReceiveCall(JSCValue* message, WebKitScriptMessageReply* reply);
  void Answer(const std::string& op, WebKitScriptMessageReply* reply, JSCContext* js,
              const app::CallOutcome& out);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self);

  GtkApplication* app_ = nullptr;

  // Main thread only.
  GtkWindow* window_ = nullptr;  // null once closed
  WebKitWebView* view_ = nullptr;
  bool pageStarted_ = false;  // the page has made its first call, so it listens for events
  guint signalSources_[2] = {0, 0};
  gint64 crashWindowStart_ = 0;  // reloads after the page's process died, counted per minute
  int crashesInWindow_ = 0;
};

}  // namespace onyx::shell::gtk
