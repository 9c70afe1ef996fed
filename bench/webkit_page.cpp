// A page in WebKitGTK, driven over standard input and output, so the page benchmark can run
// the same measurements in the engine the window uses as in Chromium. It draws the way the
// window does (the same rendering choice for this machine) in a window of the same size.
//
//   onyx-webkit-page URL
// prints {"ok":true} once URL has loaded, then answers one line per command line:
//   {"op":"eval","src":"async (arg) => ...","arg":<json>}  -> {"ok":true,"value":<json>}
//   {"op":"load","url":"..."}                              -> {"ok":true} once loaded
// and {"ok":false,"error":"..."} for a failure. End of input closes the window and exits.
#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit/webkit.h>
#include <nlohmann/json.hpp>

#include "shell/gtk/gpu.hpp"

namespace {

using Json = nlohmann::json;

struct Harness {
  GMainLoop* loop = nullptr;
  WebKitWebView* view = nullptr;
  bool waitingForLoad = false;
};

void Reply(const Json& j) {
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void OnEvaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (err) {
    Reply({{"ok", false}, {"error", err->message}});
    g_error_free(err);
  } else {
    char* json = value ? jsc_value_to_json(value, 0) : nullptr;
    Json parsed = json ? Json::parse(json, nullptr, false) : Json();
    Reply({{"ok", true}, {"value", parsed.is_discarded() ? Json() : parsed}});
    g_free(json);
  }
  if (value) g_object_unref(value);
}

void Run(Harness* h, const std::string& line) {
  Json cmd = Json::parse(line, nullptr, false);
  std::string op = cmd.is_object() ? cmd.value("op", "") : "";
  if (op == "load") {
    h->waitingForLoad = true;
    webkit_web_view_load_uri(h->view, cmd.value("url", "").c_str());
    return;  // answered when the load has finished
  }
  if (op == "eval") {
    // The function's source and its argument travel as text, decoded in the page.
    std::string body = "return await (" + cmd.value("src", "") + ")(JSON.parse(argJSON));";
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "argJSON",
                          g_variant_new_string(cmd.value("arg", Json()).dump().c_str()));
    webkit_web_view_call_async_javascript_function(h->view, body.c_str(), -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, OnEvaluated, h);
    return;
  }
  Reply({{"ok", false}, {"error", "unknown command: " + line}});
}

// Commands come one at a time: the driver waits for each answer before it sends the next.
gboolean OnInput(GIOChannel* channel, GIOCondition, gpointer self) {
  auto* h = static_cast<Harness*>(self);
  char* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  if (status != G_IO_STATUS_NORMAL || !line) {
    g_main_loop_quit(h->loop);  // end of input
    return G_SOURCE_REMOVE;
  }
  std::string text(line, length);
  g_free(line);
  Run(h, text);
  return G_SOURCE_CONTINUE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* h = static_cast<Harness*>(self);
  if (event != WEBKIT_LOAD_FINISHED || !h->waitingForLoad) return;
  h->waitingForLoad = false;
  Reply({{"ok", true}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: onyx-webkit-page URL\n");
    return 2;
  }
  if (!gtk_init_check()) {
    std::fprintf(stderr, "onyx-webkit-page: cannot open display\n");
    return 1;
  }
  Harness h;
  h.loop = g_main_loop_new(nullptr, FALSE);
  WebKitSettings* settings = webkit_settings_new();
  onyx::shell::gtk::ChooseRendering(settings);
  WebKitNetworkSession* network = webkit_network_session_new_ephemeral();
  webkit_network_session_set_proxy_settings(network, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  h.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                        "network-session", network, nullptr));
  g_object_unref(settings);
  g_object_unref(network);
  g_signal_connect(h.view, "load-changed", G_CALLBACK(OnLoadChanged), &h);

  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_default_size(window, 1240, 800);
  gtk_window_set_child(window, GTK_WIDGET(h.view));
  gtk_window_present(window);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnInput, &h);
  h.waitingForLoad = true;
  webkit_web_view_load_uri(h.view, argv[1]);
  g_main_loop_run(h.loop);

  g_io_channel_unref(input);
  gtk_window_destroy(window);
  g_main_loop_unref(h.loop);
  return 0;
}
