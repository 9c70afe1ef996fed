// One run of the window shell: the GtkApplication, its one window and web view, and the
// threads working for the page. Main-thread state is only touched on the main thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "app/shell.hpp"
#include "core/context.hpp"
#include "core/task_group.hpp"
#include "shell/calls.hpp"
#include "shell/gtk/window.hpp"

namespace onyx::shell::gtk {

class Session;

// What the application holds on to as its shell. The application may keep the pointer, and
// its last background tasks may still emit, a little longer than the window lives; so this
// outlives every session and drops whatever arrives once its session has detached.
class ShellPort final : public app::Shell {
 public:
  static ShellPort& Get();
  void Attach(Session* session);
  // Waits for calls under way, then drops all further ones.
  void Detach();

  void EmitEvent(std::string_view name, const std::string& payloadJSON) override;
  void OpenURL(const std::string& url) override;
  void RestoreAndShow() override;

 private:
  std::mutex mu_;
  Session* session_ = nullptr;
};

class Session {
 public:
  Session(app::Bindings& bindings, AssetLookup findAsset);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int Run(int argc, char** argv);

  // The shell's services, from any thread (through ShellPort).
  void EmitEvent(std::string_view name, const std::string& payloadJSON);
  void OpenURL(const std::string& url);
  void RestoreAndShow();

 private:
  // window.cpp: application life cycle and the window.
  static int OnCommandLine(GApplication* app, GApplicationCommandLine* cmd, gpointer self);
  static void OnActivate(GApplication* app, gpointer self);
  static gboolean OnQuitSignal(gpointer self);
  void OpenWindow();
  void AfterWindowClosed();

  // webview.cpp: the web view, the page's calls and events.
  WebKitWebView* MakeWebView();
  static gboolean OnCallMessage(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer self);
  void StartCall(JSCValue* message, WebKitScriptMessageReply* reply);
  void Answer(const std::string& op, WebKitScriptMessageReply* reply, JSCContext* js,
              const app::CallOutcome& out);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self);

  app::Bindings& bindings_;
  AssetLookup findAsset_;
  GtkApplication* app_ = nullptr;

  // Main thread only.
  GtkWindow* window_ = nullptr;  // null once closed
  WebKitWebView* view_ = nullptr;
  bool pageStarted_ = false;  // the page has made its first call, so it listens for events
  bool windowOpened_ = false;
  guint signalSources_[2] = {0, 0};
  gint64 crashWindowStart_ = 0;  // reloads after the page's process died, counted per minute
  int crashesInWindow_ = 0;

  core::WithCancelResult shellCtx_;
  std::jthread startup_;
  core::TaskGroup threads_;  // bound calls and second launches
};

}  // namespace onyx::shell::gtk
