// The browser for the browser scenarios in WebKitGTK (frontend/e2e, ONYX_E2E_ENGINE=webkit):
// WebKitWebDriver starts it and drives it by WebKit's automation. Each view it opens draws the
// way the player's window does (the same rendering choice for this machine).
//
//   onyx-webkit-browser --init-scripts FILE --messages FILE [--size WIDTHxHEIGHT]
//
// What WebDriver has no command for, the scenarios get here:
// - scripts that run before the page's own: FILE's text, read again before each navigation of
//   the top frame, so what the driver writes there holds from the next page on;
// - the page's messages (its errors, its dialogs): window.webkit.messageHandlers.e2e
//   .postMessage(text) appends text as one line to the messages file.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "shell/gtk/gpu.hpp"

namespace {

struct Browser {
  std::string initScripts;
  std::string messages;
  int width = 1400;
  int height = 860;
  WebKitUserContentManager* content = nullptr;
  std::string loadedScripts;
  bool haveScripts = false;
};

// Puts the file's scripts in place when they changed since the last navigation.
void LoadInitScripts(Browser* b) {
  gchar* text = nullptr;
  gsize length = 0;
  std::string scripts;
  if (g_file_get_contents(b->initScripts.c_str(), &text, &length, nullptr)) {
    scripts.assign(text, length);
    g_free(text);
  }
  if (b->haveScripts && scripts == b->loadedScripts) return;
  webkit_user_content_manager_remove_all_scripts(b->content);
  if (!scripts.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(b->content, script);
    webkit_user_script_unref(script);
  }
  b->loadedScripts = std::move(scripts);
  b->haveScripts = true;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType type,
                        gpointer self) {
  // The scripts reach the page's process before the navigation it is asked to go on with.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    LoadInitScripts(static_cast<Browser*>(self));
  }
  return FALSE;  // WebKit's own decision
}

void OnMessage(WebKitUserContentManager*, JSCValue* value, gpointer self) {
  auto* b = static_cast<Browser*>(self);
  char* text = jsc_value_to_string(value);
  std::string line = text ? text : "";
  g_free(text);
  // One message a line, whatever it holds.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  FILE* f = std::fopen(b->messages.c_str(), "a");
  if (!f) {
    std::fprintf(stderr, "onyx-webkit-browser: cannot append to %s\n", b->messages.c_str());
    return;
  }
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

WebKitWebView* OnCreateWebView(WebKitAutomationSession*, gpointer self) {
  auto* b = static_cast<Browser*>(self);
  WebKitSettings* settings = webkit_settings_new();
  onyx::shell::gtk::ChooseRendering(settings);
  WebKitNetworkSession* network = webkit_network_session_new_ephemeral();
  webkit_network_session_set_proxy_settings(network, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  // A player moves on to the next song without a click, as in the player's window.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(), "settings", settings,
      "network-session", network, "user-content-manager", b->content, "website-policies", policies,
      "is-controlled-by-automation", TRUE, nullptr));
  g_object_unref(policies);
  g_object_unref(network);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), b);

  GtkWidget* window = gtk_window_new();
  // No title bar: the window's size is the page's.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_title(GTK_WINDOW(window), "onyx-webkit-browser");
  gtk_window_set_default_size(GTK_WINDOW(window), b->width, b->height);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  gtk_window_present(GTK_WINDOW(window));
  return view;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "onyx-webkit-browser");
  webkit_application_info_set_version(info, WEBKIT_MAJOR_VERSION, WEBKIT_MINOR_VERSION,
                                      WEBKIT_MICRO_VERSION);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateWebView), self);
}

int Usage() {
  std::fprintf(stderr,
               "usage: onyx-webkit-browser --init-scripts FILE --messages FILE "
               "[--size WIDTHxHEIGHT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Browser b;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--init-scripts" && hasValue) {
      b.initScripts = argv[++i];
    } else if (arg == "--messages" && hasValue) {
      b.messages = argv[++i];
    } else if (arg == "--size" && hasValue) {
      if (std::sscanf(argv[++i], "%dx%d", &b.width, &b.height) != 2 || b.width <= 0 ||
          b.height <= 0) {
        return Usage();
      }
    } else if (arg == "--automation") {
      // WebKitWebDriver's usual flag: this program is always driven.
    } else {
      return Usage();
    }
  }
  if (b.initScripts.empty() || b.messages.empty()) return Usage();
  // A driver that is ended (a session that never came up) takes its browser along.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;  // it ended before the line above

  // The window's class, by which the driver's side finds it on the display.
  g_set_prgname("onyx-webkit-browser");
  if (!gtk_init_check()) {
    std::fprintf(stderr, "onyx-webkit-browser: cannot open display\n");
    return 1;
  }
  b.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(b.content, "e2e", nullptr);
  g_signal_connect(b.content, "script-message-received::e2e", G_CALLBACK(OnMessage), &b);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), &b);

  // The driver ends this process when its session ends.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_object_unref(b.content);
  return 0;
}
