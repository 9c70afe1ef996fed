// One run of the window shell: the GtkApplication, its one window and web view, and the
// threads working for the page. Main-thread state is only touched on the main thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "app/shell.hpp"
#include "core/context.hpp"
#include "shell/gtk/calls.hpp"
#include "shell/gtk/window.hpp"

namespace onyx::shell::gtk {

class Session final : public app::Shell {
 public:
  Session(app::Bindings& bindings, AssetLookup findAsset);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int Run(int argc, char** argv);

  // app::Shell, from any thread.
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
  CallThreads threads_;  // bound calls and second launches
};

}  // namespace onyx::shell::gtk
