/*
 * Answers WebKit's requests for the application's scheme from a table of compressed assets held in
 * memory. Registration hands WebKit a callback and a pointer to the table; the callback then
 * checks the host, looks up the path and replies with a stream and its headers. Each request is
 * finished once, either with a response or with an error.
 */
#include "shell/asset_scheme.h"

#include <memory>
#include <string>

#include "app/identity.h"
#include "assets/asset_lookup.h"
#include "shell/gobject_ptr.h"

namespace tarno {
namespace {

void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer assets) {
  // Only the application's own host: "tarno://app/...".
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_origin(uri) && uri != kAppOrigin) return fail(request, "unknown host");

  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset =
      serve_asset(*static_cast<const std::span<const CompressedAsset>*>(assets), path ? path : "");
  if (!asset) return fail(request, "asset missing");

  // Read before the move below, which leaves the asset's body unspecified.
  const gsize size = asset->body.size();
  // The stream owns the bytes: hand the string's buffer over to GLib.
  auto holder = std::make_unique<std::string>(std::move(asset->body));
  // The data pointer is taken from the string on the heap, after the move: a short string keeps
  // its characters inside the object, so a pointer taken earlier would dangle.
  GBytes* bytes = g_bytes_new_with_free_func(
      holder->data(), size,
      [](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); }, holder.get());
  holder.release();
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference, so the buffer lives until the stream goes.
  g_bytes_unref(bytes);

  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
  // fetch() sees the type only through the header; no content security policy is sent.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  // The response takes ownership of the headers, so they are not unreferenced here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context,
                           const std::span<const CompressedAsset>& assets) {
  const std::string scheme(kAppScheme);
  // Passes the address of the caller's span itself, not a copy, so a temporary span would dangle
  // even over a static table.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve,
                                         const_cast<std::span<const CompressedAsset>*>(&assets),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tarno
