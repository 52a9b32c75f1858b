#include "shell/linux/page_scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <string>

#include "shell/page_files.h"

namespace vantrelo::shell::gtk {
namespace {

void finishNotFound(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void servePageFile(WebKitURISchemeRequest* request, gpointer data) {
  const auto* pageRoot = static_cast<const std::string*>(data);
  auto file = pageFileFor(webkit_uri_scheme_request_get_uri(request));
  if (!file) return finishNotFound(request);
  const std::string resource = *pageRoot + "/" + *file;
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return finishNotFound(request);
  const std::string type(contentTypeFor(*file));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // Every response carries the policy, so no document of ours ever runs without it. The
  // headers replace the response's own, so they name the type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string policy(kPageContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void registerPageScheme(WebKitWebContext* context, const std::string& pageRoot) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), servePageFile, new std::string(pageRoot),
      [](gpointer data) { delete static_cast<std::string*>(data); });
  // A secure context like https, so the page gets the same APIs it has in a browser.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), scheme.c_str());
}

}  // namespace vantrelo::shell::gtk
