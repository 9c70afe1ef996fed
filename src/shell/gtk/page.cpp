/*
 * Answers the web view's requests on the page's own scheme from compiled-in assets. PagePath turns
 * the URI into a path, which is looked up and served as a 200 response with the asset's content
 * type and PageHeaders, or else finished with a not-found error and a log line.
 */
#include "shell/gtk/page.hpp"

#include <gio/gio.h>
#include <webkit/webkit.h>

#include "core/log.hpp"

namespace onyx::shell::gtk {

void ServePageRequest(WebKitURISchemeRequest* request, const AssetLookup& lookup) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::optional<std::string> path = PagePath(uri ? uri : "");
  const Asset* asset = nullptr;
  // Only GET, or a request whose method WebKit does not give, is served. Any other method, and any
  // URI that PagePath refuses, ends as not found.
  if (path && (!method || g_strcmp0(method, "GET") == 0)) asset = lookup(*path);
  if (!asset) {
    onyx::log::Printf("gtk shell: no page file for {}", uri ? uri : "(none)");
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes are static and outlive every stream, so nothing is copied or freed.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  std::string contentType(asset->contentType);
  webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Names and values are views and are copied into strings only to get terminated C strings.
  for (auto [name, value] : PageHeaders(*asset)) {
    soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace onyx::shell::gtk
