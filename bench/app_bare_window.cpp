// Reference for the app benchmark: a bare WebKitGTK window of the same size, centred, with default
// settings, loading over a custom scheme either the same built interface (dist/, read straight from
// disk) or one static page (a gradient and a heading: the engine's floor for a first painted page).
// Nothing else: no bridge, no services, no tray.
//   app_bare_window <dist folder>
//   app_bare_window --static
// With QV_TEST_HOOKS_DIR set it writes <folder>/loaded (wall-clock microseconds) when the page has
// loaded, like the app does. SIGTERM ends it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

static std::string g_dist;

static const char kStaticPage[] =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><title>static</title><style>"
    "html,body{margin:0;height:100%}"
    "body{background:linear-gradient(150deg,#312e81,#6d28d9 55%,#db2777);color:#fff;font-family:sans-serif}"
    "h1{margin:0;padding:56px;font-size:34px}</style></head>"
    "<body><h1>从一个灵感到一条能发的成片</h1></body></html>";

static void serve(WebKitURISchemeRequest* request, gpointer) {
  if (g_dist.empty()) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kStaticPage, sizeof kStaticPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kStaticPage - 1, "text/html");
    g_object_unref(stream);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::string file = g_dist + path;
  gchar* data = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(file.c_str(), &data, &len, nullptr)) {
    file = g_dist + "/index.html";
    g_file_get_contents(file.c_str(), &data, &len, nullptr);
  }
  gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
  gchar* mime = g_content_type_get_mime_type(type);
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(len), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(len), mime);
  g_object_unref(stream);
  g_free(mime);
  g_free(type);
}

static void on_load(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  static bool written = false;
  const char* dir = std::getenv("QV_TEST_HOOKS_DIR");
  if (ev != WEBKIT_LOAD_FINISHED || written || dir == nullptr) return;
  written = true;
  std::string file = std::string(dir) + "/loaded";
  std::string text = std::to_string(g_get_real_time()) + "\n";
  g_file_set_contents(file.c_str(), text.c_str(), -1, nullptr);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dist folder> | --static\n", argv[0]);
    return 2;
  }
  if (std::string(argv[1]) != "--static") g_dist = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "qovra", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "qovra");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "qovra://localhost/index.html");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
