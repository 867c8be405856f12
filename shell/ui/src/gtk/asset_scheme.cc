/*
 * Answers korvel: requests from the files compiled into the program. register_asset_scheme() ties
 * a file list to a web context, and WebKit then calls serve() when a page asks for such an
 * address. serve() finishes the request with the file's bytes and headers, or with a not-found
 * error. The registration owns the SchemeData and deletes it through its destroy callback.
 */
#include "asset_scheme.h"

#include <string>

namespace korvel::ui::gtk {
namespace {

struct SchemeData {
  std::span<const EmbeddedFile> assets;
};

void finish_not_found(WebKitURISchemeRequest* request, const std::string& path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the application", path.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = static_cast<SchemeData*>(data)->assets;
  const std::string host = [&] {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    // An address that does not parse, or has no host, leaves the host empty and so ends as not
    // found.
    std::string h = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    if (uri) g_uri_unref(uri);
    return h;
  }();
  // WebKit's path starts with a slash, but the lookup here uses names without one: "/index.html"
  // becomes "index.html".
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  const EmbeddedFile* file = host == "localhost" ? find_embedded_file(assets, path) : nullptr;
  if (!file) {
    finish_not_found(request, path);
    return;
  }
  // The bytes live for the whole process: hand them over without a copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                             static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  const std::string mime(asset_mime_type(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership of headers
  // After the headers, which would replace it.
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds its own reference to the stream, so these calls drop only the references
  // created here.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> assets) {
  // Only the span is copied, so the array behind it must outlive the context.
  auto* data = new SchemeData{assets};
  webkit_web_context_register_uri_scheme(context, "korvel", serve, data,
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "korvel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "korvel");
}

}  // namespace korvel::ui::gtk
