// Windows and their web views: creation from the configuration, the standard key equivalents,
// where a window may navigate and what its pages may ask for.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell_internal.hpp"
#include "system_commands.hpp"

namespace qv::gtk {

namespace {

// A web address the user asked for, handed to the system's browser without holding up the window.
void open_outside(std::string uri) {
  std::thread([uri = std::move(uri)] {
    try {
      run_system_opener(uri);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot open %s: %s\n", uri.c_str(), e.what());
    }
  }).detach();
}

// The interface's own background (its login page's). The window and its web view show it from their
// first frame until the page has painted, instead of the toolkit's grey and the view's white.
constexpr GdkRGBA kPageBackground{0xf5 / 255.0, 0xf6 / 255.0, 0xfb / 255.0, 1.0};
constexpr char kWindowStyle[] = "window { background-color: #f5f6fb; }";

bool has_word(const char* list, const char* word) {
  const size_t n = std::strlen(word);
  for (const char* p = list; p != nullptr && (p = std::strstr(p, word)) != nullptr; p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

// Whether every GL device the system offers renders in software (no GPU, or none the drivers can
// use), asked of EGL's device list without opening a display. When the list cannot be read the answer
// is no: the web engine keeps its own defaults.
bool gl_renders_in_software() {
  if (!has_word(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_enumeration")) return false;
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLint count = 0;
  if (query_devices == nullptr || query_string == nullptr || !query_devices(0, nullptr, &count) || count < 0)
    return false;
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (count > 0 && !query_devices(count, devices.data(), &count)) return false;
  for (EGLDeviceEXT device : devices) {
    const char* extensions = query_string(device, EGL_EXTENSIONS);
    if (extensions != nullptr && !has_word(extensions, "EGL_MESA_device_software")) return false;
  }
  return true;
}

}  // namespace

// A window's top frame shows only the interface's own pages. A link the user follows to a web
// address opens in the system's browser; any other address is refused. Frames inside a page load
// what the page embeds (they get neither the bridge nor local files: bridge.cpp, schemes.cpp).
gboolean ShellCallbacks::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Which frame navigates shows only in its response (below); remember whether the user asked.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (webkit_navigation_action_is_user_gesture(action) && uri != nullptr) w->gesture_uri = uri;
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && webkit_navigation_action_is_user_gesture(action) && is_web_address(uri)) open_outside(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      const std::string address = uri != nullptr ? uri : "";
      if (is_app_page(address)) return FALSE;
      if (is_web_address(address) && address == w->gesture_uri) open_outside(address);
      w->gesture_uri.clear();
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

namespace {

// Brings the top frame back to the interface page it showed last (on the main loop's next turn,
// not inside the engine's signal).
void load_page_again(Window* w) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Window*>(data);
        if (w->view != nullptr && !w->page_uri.empty()) webkit_web_view_load_uri(w->view, w->page_uri.c_str());
        return G_SOURCE_REMOVE;
      },
      w);
}

}  // namespace

// The top frame never stays off the interface's pages: addresses that load without a response to
// refuse (about:blank and the like) are followed by the page again, so the window keeps its bridge.
void ShellCallbacks::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<Window*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string address = uri != nullptr ? uri : "";
  if (is_app_page(address)) {
    w->page_uri = address;
  } else {
    std::fprintf(stderr, "the window left its page for %s; loading the page again\n", address.c_str());
    write_hook_file("top-frame", "left " + address, true);
    load_page_again(w);
  }
}

// A top-frame load of another address that fails (an unreachable web address) shows no error page:
// the interface page it was leaving stays as it was, since the failed load never replaced it.
gboolean ShellCallbacks::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
  if (uri != nullptr && is_app_page(uri)) return FALSE;
  write_hook_file("top-frame", fmt::format("failed {}", uri != nullptr ? uri : ""), true);
  return TRUE;
}

// No page shown in a window has the engine's context menu (its items are the browser's, in
// English, and some do nothing here): the interface's own pages prevent it in their script, and
// frames (the companion service's page) are refused it here.
gboolean ShellCallbacks::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  write_hook_file("context-menu", "refused", true);
  return TRUE;
}

// The microphone, for the interface's own pages only; every other request (camera, screen, other
// kinds, pages of other origins) is refused. Frames of other origins never get here unless our
// page delegates the microphone to them, which it does not.
gboolean ShellCallbacks::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && grants_capture(webkit_user_media_permission_is_for_audio_device(media),
                                         webkit_user_media_permission_is_for_video_device(media),
                                         webkit_user_media_permission_is_for_display_device(media), uri)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean ShellCallbacks::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  return on_window_event(*shell, w->label, WindowEvent::CloseRequested) ? TRUE : FALSE;
}

void ShellCallbacks::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->window = nullptr;
  w->view = nullptr;
}

gboolean ShellCallbacks::on_quit_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
  shell->request_exit(0);
  return TRUE;
}

gboolean ShellCallbacks::on_close_accel(GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer) {
  if (GTK_IS_WINDOW(acceleratable)) gtk_window_close(GTK_WINDOW(acceleratable));
  return TRUE;
}

// The standard Edit menu's Undo and Redo: for key presses the page did not handle (the web
// view passes those on), as a menu's key equivalents would. Cut, copy, paste and select all are
// the web view's own key bindings.
gboolean ShellCallbacks::on_view_key(GtkWidget* view, GdkEventKey* ev, gpointer) {
  const guint mods = ev->state & gtk_accelerator_get_default_mod_mask();
  if ((mods & GDK_CONTROL_MASK) == 0 || (mods & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0) return FALSE;
  const guint key = gdk_keyval_to_lower(ev->keyval);
  const char* command = nullptr;
  if (key == GDK_KEY_z) command = (mods & GDK_SHIFT_MASK) ? WEBKIT_EDITING_COMMAND_REDO : WEBKIT_EDITING_COMMAND_UNDO;
  if (command == nullptr) return FALSE;
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
  return TRUE;
}

void GtkShell::create_windows() {
  for (const WindowConfig& cfg : ctx_.windows)
    if (windows_.find(cfg.label) == windows_.end()) create_window(cfg);
}

Window& GtkShell::create_window(const WindowConfig& cfg) {
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->label = cfg.label;
  windows_[cfg.label] = std::move(owned);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, kWindowStyle, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(style);
  // Also the colour the display system fills the window with before the toolkit's first frame.
  g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     gdk_window_set_background_rgba(gtk_widget_get_window(widget), &kPageBackground);
                     G_GNUC_END_IGNORE_DEPRECATIONS
                   }),
                   nullptr);
  gtk_window_set_title(w->window, cfg.title.c_str());
  gtk_window_set_default_size(w->window, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  if (cfg.min_width > 0 || cfg.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(cfg.min_width);
    hints.min_height = static_cast<int>(cfg.min_height);
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (cfg.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(w->window, cfg.resizable);
  gtk_window_set_decorated(w->window, cfg.decorations);
  gtk_window_set_deletable(w->window, cfg.closable);
  gtk_window_set_skip_taskbar_hint(w->window, cfg.skip_taskbar);
  gtk_window_set_keep_above(w->window, cfg.always_on_top);
  gtk_window_set_keep_below(w->window, cfg.always_on_bottom);
  gtk_window_set_accept_focus(w->window, cfg.focusable);
  if (cfg.maximized) gtk_window_maximize(w->window);
  if (cfg.fullscreen) gtk_window_fullscreen(w->window);

  w->content = webkit_user_content_manager_new();
  const std::string script = bridge_script();
  const gchar* allow[] = {"qovra://*/*", nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(w->content, "script-message-with-reply-received::qv", G_CALLBACK(ShellCallbacks::on_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "qv", nullptr);

  const bool automated = automation_ && cfg.label == kMainWindow;
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->content, "is-controlled-by-automation", automated, nullptr));
  webkit_web_view_set_background_color(w->view, &kPageBackground);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, cfg.javascript);
  // Where GL renders in software, the engine's accelerated compositing only slows every frame (the
  // first one by more than a second); with a GPU it stays on, for smooth video and scrolling.
  static const bool software_gl = gl_renders_in_software();
  if (software_gl) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Recording from the microphone (granted to our own pages only: on_permission_request).
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (const char* mock = std::getenv("QV_TEST_MOCK_CAPTURE"); mock != nullptr && std::string_view(mock) == "1")
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(ShellCallbacks::on_permission_request), nullptr);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(ShellCallbacks::on_load_changed), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(ShellCallbacks::on_load_failed), nullptr);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(ShellCallbacks::on_context_menu), nullptr);
  if (hooks_dir() != nullptr) {
    // Test hook: a menu that would be shown (no handler before this one refused it).
    g_signal_connect(w->view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                              WebKitHitTestResult*, gpointer) -> gboolean {
                       write_hook_file("context-menu", "shown", true);
                       return FALSE;
                     }),
                     nullptr);
  }
  // Under WebDriver the page's alert and confirm stay the driver's (its user-prompt commands).
  if (!automated) g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w->window);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  g_signal_connect_after(w->view, "key-press-event", G_CALLBACK(ShellCallbacks::on_view_key), nullptr);
  g_signal_connect(win, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), w);
  g_signal_connect(win, "destroy", G_CALLBACK(ShellCallbacks::on_destroy), w);

  // The standard menu's keyboard equivalents: Quit ends the application, Close Window closes
  // (for the main window: hides) the window.
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_accel_group_connect(accels, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(ShellCallbacks::on_quit_accel), nullptr, nullptr));
  gtk_accel_group_connect(accels, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(ShellCallbacks::on_close_accel), nullptr, nullptr));
  gtk_window_add_accel_group(w->window, accels);
  g_object_unref(accels);

  if (hooks_dir() != nullptr && cfg.label == kMainWindow) {
    // Test hook: the time the entry page finished loading, for start-up measurements.
    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                       static bool written = false;
                       if (ev != WEBKIT_LOAD_FINISHED || written) return;
                       written = true;
                       write_hook_file("loaded", std::to_string(g_get_real_time()), false);
                     }),
                     nullptr);
  }

  std::string page = cfg.url;
  while (!page.empty() && page.front() == '/') page.erase(0, 1);
  webkit_web_view_load_uri(w->view, fmt::format("{}://localhost/{}", kAppScheme, page).c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  if (cfg.visible) {
    gtk_widget_show(win);
    if (cfg.focus) gtk_window_present(w->window);
  }
  return *w;
}

Window* GtkShell::window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->window == nullptr) return nullptr;
  return it->second.get();
}

std::vector<Window*> GtkShell::windows() {
  std::vector<Window*> out;
  for (auto& [label, w] : windows_)
    if (w->window != nullptr) out.push_back(w.get());
  return out;
}

}  // namespace qv::gtk
