// The interface's own scheme (the embedded asset table) and the asset protocol for local files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "asset_range.hpp"
#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "gtk_shell.hpp"
#include "shell_internal.hpp"

namespace qv::gtk {

namespace {

constexpr std::uint64_t kMaxRangeChunk = 4u << 20;  // a range answer carries at most this much

void finish_bytes(WebKitURISchemeRequest* request, std::string bytes, const std::string& content_type, int status,
                  const char* reason, SoupMessageHeaders* headers) {
  auto* heap = new std::string(std::move(bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  if (headers == nullptr) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!content_type.empty() && soup_message_headers_get_one(headers, "Content-Type") == nullptr)
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* err = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

std::string unescaped(const char* path) {
  if (path == nullptr) return {};
  gchar* u = g_uri_unescape_string(path, nullptr);
  if (u == nullptr) return path;
  std::string out(u);
  g_free(u);
  return out;
}

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  std::string path = unescaped(webkit_uri_scheme_request_get_path(request));
  const AssetTable* assets = shell->context().assets.get();
  std::optional<AssetTable::Served> served = assets ? assets->serve(path) : std::nullopt;
  if (!served) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, fmt::format("asset not found: {}", path));
    return;
  }
  // Pages carry the policy that keeps them to our own scripts.
  SoupMessageHeaders* headers = nullptr;
  if (served->content_type.starts_with("text/html")) {
    headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kAppContentSecurityPolicy).c_str());
  }
  finish_bytes(request, std::move(served->bytes), served->content_type, 200, "OK", headers);
}

// Local files are for the interface's own pages: not for a page of another origin, whether in a
// frame of ours (its requests name their origin or referrer) or in a window (which never leaves our
// pages, but is checked all the same).
bool from_app_page(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* top = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (top == nullptr) return false;
  std::optional<std::string_view> origin, referrer;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* o = soup_message_headers_get_one(headers, "Origin")) origin = o;
    if (const char* r = soup_message_headers_get_one(headers, "Referer")) referrer = r;
  }
  return asset_request_allowed(top, origin, referrer);
}

// The path of a local-file address that carries this launch's secret as its first segment, still
// percent-encoded; nothing for any other address.
std::optional<std::string_view> after_token(const char* raw_path, std::string_view token) {
  std::string_view raw = raw_path != nullptr ? raw_path : "";
  if (!raw.starts_with('/')) return std::nullopt;
  raw.remove_prefix(1);
  size_t slash = raw.find('/');
  if (slash == std::string_view::npos || !same_secret(raw.substr(0, slash), token)) return std::nullopt;
  return raw.substr(slash + 1);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  // asset://localhost/<launch secret>/<the file's path, percent-encoded>. Only our own pages
  // learn the secret (from the bridge), so a page of another origin in one of our frames, whose
  // script, image and frame loads name no origin, can neither load nor probe a file: its
  // requests all get one answer, before any file is looked at.
  std::optional<std::string_view> rest = after_token(webkit_uri_scheme_request_get_path(request), shell->asset_token());
  if (!rest || !from_app_page(request)) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "asset protocol not allowed for this request");
    return;
  }
  std::string path = unescaped(std::string(*rest).c_str());
  if (!path.starts_with('/')) path.insert(0, 1, '/');
  if (!path.empty() && path[0] == '/' && path.size() > 1 && path[1] == '/') path.erase(0, 1);
  const std::string& scope = shell->context().asset_protocol_scope;
  if (!local_path_allowed(scope, path)) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, fmt::format("asset protocol not configured to allow the path: {}", path));
    return;
  }
  // Opened without waiting: a FIFO in the scope must not stall the interface.
  UniqueFd fd;
  struct stat st {};
  if (int err = open_regular(path, O_RDONLY, 0, fd, &st)) {
    finish_error(request, G_IO_ERROR_NOT_FOUND,
                 err == kNotRegularFile ? fmt::format("not a file: {}", path) : os_error_text(err));
    return;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::string type = local_content_type(fd.get(), path);

  const char* range_header = nullptr;
  if (SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request))
    range_header = soup_message_headers_get_one(req_headers, "Range");

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Accept-Ranges, Content-Range, Content-Length");

  if (range_header == nullptr) {
    // The whole file, streamed.
    fd.reset();
    GFile* file = g_file_new_for_path(path.c_str());
    GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
    g_object_unref(file);
    if (stream == nullptr) {
      soup_message_headers_unref(headers);
      finish_error(request, G_IO_ERROR_FAILED, fmt::format("cannot read {}", path));
      return;
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }

  std::optional<ByteRange> range = parse_byte_range(range_header, size);
  if (!range) {
    soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
    finish_bytes(request, {}, type, 416, "Range Not Satisfiable", headers);
    return;
  }
  std::uint64_t length = std::min<std::uint64_t>(range->end - range->start + 1, kMaxRangeChunk);
  std::string bytes(length, '\0');
  std::uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, length - got, static_cast<off_t>(range->start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  fd.reset();
  bytes.resize(got);
  if (got == 0 && length > 0) {
    soup_message_headers_unref(headers);
    finish_error(request, G_IO_ERROR_FAILED, fmt::format("cannot read {}", path));
    return;
  }
  soup_message_headers_append(
      headers, "Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->start + got - 1, size).c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(got).c_str());
  finish_bytes(request, std::move(bytes), type, 206, "Partial Content", headers);
}

}  // namespace

void register_schemes(GtkShell& shell, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_app, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages of the interface are a secure context (Web Crypto, storage); local files may be fetched.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

}  // namespace qv::gtk
