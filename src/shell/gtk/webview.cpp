// The web view and the bridge to the page: bound calls in, events out.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "shell/gtk/gpu.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/page.hpp"
#include "shell/gtk/session.hpp"

namespace onyx::shell::gtk {

namespace {

// The page installs window.__onyxEmit when its bridge starts; the payload travels as text
// and is decoded by the page, so no event can ever be read as script.
constexpr const char* kEmitScript =
    "if (typeof window.__onyxEmit === 'function') window.__onyxEmit(name, JSON.parse(payload));";

constexpr int kMaxReloadsPerMinute = 3;

void ServeScheme(WebKitURISchemeRequest* request, gpointer lookup) {
  ServePageRequest(request, *static_cast<const AssetLookup*>(lookup));
}

// The page's Media Session (title, cover, play/pause/next/previous) reaches the desktop's
// media controls through WebKit's MPRIS support, which follows this feature.
void EnableMediaSession(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), "MediaSession") == 0) {
      webkit_settings_set_feature_enabled(settings, f, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

WebKitNetworkSession* MakeNetworkSession() {
  // Own folders, so the page's local storage belongs to this program alone.
  char* data = g_build_filename(g_get_user_data_dir(), kAppID, "webkit", nullptr);
  char* cache = g_build_filename(g_get_user_cache_dir(), kAppID, "webkit", nullptr);
  WebKitNetworkSession* session = webkit_network_session_new(data, cache);
  g_free(data);
  g_free(cache);
  // The page talks to nothing but its own files and the media server on 127.0.0.1, which
  // a proxy from the environment must never see.
  webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  return session;
}

void OnEmitted(GObject* view, GAsyncResult* result, gpointer nameCopy) {
  GError* err = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (err) {
    log::Printf("gtk shell: event {} not delivered: {}", static_cast<char*>(nameCopy),
                err->message);
    g_error_free(err);
  }
  if (value) g_object_unref(value);
  g_free(nameCopy);
}

void OnLaunched(GObject*, GAsyncResult* result, gpointer urlCopy) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &err)) {
    log::Printf("gtk shell: open {}: {}", static_cast<char*>(urlCopy),
                err ? err->message : "failed");
    g_clear_error(&err);
  }
  g_free(urlCopy);
}

// Hands url to the desktop's default browser; a failure is logged when it is known.
void LaunchBrowser(const std::string& url) {
  GdkDisplay* display = gdk_display_get_default();
  GAppLaunchContext* launch =
      display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
  g_app_info_launch_default_for_uri_async(url.c_str(), launch, nullptr, OnLaunched,
                                          g_strdup(url.c_str()));
  if (launch) g_object_unref(launch);
}

}  // namespace

WebKitWebView* Session::MakeWebView() {
  WebKitWebContext* context = webkit_web_context_new();
  // Everything the page needs is in memory or in the media cache already.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kPageScheme, ServeScheme, &findAsset_, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kPageScheme);

  WebKitNetworkSession* network = MakeNetworkSession();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "onyx", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::onyx", G_CALLBACK(OnCallMessage),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  EnableMediaSession(settings);
  ChooseRendering(settings);
  const char* devtools = std::getenv("ONYX_DEVTOOLS");
  webkit_settings_set_enable_developer_extras(settings, devtools && *devtools);
  // A player moves on to the next song without a click.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session",
                                   network, "user-content-manager", content, "settings", settings,
                                   "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(network);
  g_object_unref(context);

  GdkRGBA background = {5 / 255.0f, 3 / 255.0f, 2 / 255.0f, 1.0f};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
  if (!(devtools && *devtools)) {
    // Back, reload and the like have no place in an application window.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  }
  return view;
}

gboolean Session::OnCallMessage(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Session*>(self)->ReceiveCall(message, reply);
  return TRUE;
}

void Session::ReceiveCall(JSCValue* message, WebKitScriptMessageReply* reply) {
  char* json = jsc_value_to_json(message, 0);
  auto call = ParseCallMessage(json ? json : "");
  g_free(json);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().Why.Message().c_str());
    return;
  }
  // The page subscribes to events before its first call, so from now on it listens.
  pageStarted_ = true;
  webkit_script_message_reply_ref(reply);
  auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  auto started = StartCall(*call, [this, op = call->op, reply, js](const app::CallOutcome& out) {
    Answer(op, reply, js, out);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
  if (!started) {
    webkit_script_message_reply_return_error_message(reply, started.error().Message().c_str());
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
}

void Session::Answer(const std::string& op, WebKitScriptMessageReply* reply, JSCContext* js,
                     const app::CallOutcome& out) {
  if (!view_) return;  // the page is gone
  if (out.kind != app::CallOutcome::Kind::kOK) {
    webkit_script_message_reply_return_error_message(reply, out.error.c_str());
    return;
  }
  // No result resolves the promise with nothing, as in the browser. A result travels as its
  // JSON text, parsed by the page: handing WebKit a value built here costs seconds for a large
  // library (it copies the object tree once more to send it), a string costs one copy.
  JSCValue* value = nullptr;
  if (out.resultJSON.empty() || out.resultJSON == "null") {
    value = jsc_value_new_undefined(js);
  } else if (nlohmann::json::accept(out.resultJSON)) {
    GBytes* text = g_bytes_new(out.resultJSON.data(), out.resultJSON.size());
    value = jsc_value_new_string_from_bytes(js, text);
    g_bytes_unref(text);
  }
  if (!value) {
    log::Printf("gtk shell: {} answered with a result that is not JSON", op);
    webkit_script_message_reply_return_error_message(reply,
                                                     (op + ": result is not valid JSON").c_str());
    return;
  }
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void Session::EmitEvent(std::string_view name, const std::string& payloadJSON) {
  std::string event(name);
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      !nlohmann::json::accept(payloadJSON)) {
    log::Printf("gtk shell: event {} dropped: its name is not UTF-8 or its payload not JSON",
                event);
    return;
  }
  OnMainThread([this, event = std::move(event), payload = payloadJSON] {
    if (!view_ || !pageStarted_) return;  // nobody listens yet: the page takes its state from Init
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(view_, kEmitScript, -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, OnEmitted, g_strdup(event.c_str()));
  });
}

void Session::OpenURL(const std::string& url) {
  if (!IsWebURL(url)) {
    log::Printf("gtk shell: not opening {}: only http and https addresses go to the browser", url);
    return;
  }
  OnMainThread([url] { LaunchBrowser(url); });
}

void Session::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has not subscribed to anything yet.
  if (event == WEBKIT_LOAD_STARTED) static_cast<Session*>(self)->pageStarted_ = false;
}

gboolean Session::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && PagePath(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The window only ever shows the page; a link the user follows opens in the browser.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) && IsWebURL(target)) LaunchBrowser(target);
  return TRUE;
}

void Session::OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self) {
  auto* s = static_cast<Session*>(self);
  if (!s->view_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory";
  // Load the page again, but not in a loop when it dies at once every time.
  gint64 now = g_get_monotonic_time();
  if (now - s->crashWindowStart_ > G_TIME_SPAN_MINUTE) {
    s->crashWindowStart_ = now;
    s->crashesInWindow_ = 0;
  }
  if (++s->crashesInWindow_ > kMaxReloadsPerMinute) {
    log::Printf("gtk shell: the page's process ended ({}) again; not loading the page any more",
                why);
    return;
  }
  log::Printf("gtk shell: the page's process ended ({}), loading the page again", why);
  webkit_web_view_load_uri(view, kPageStartURL);
}

}  // namespace onyx::shell::gtk
