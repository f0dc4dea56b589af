#include "gtk_shell.hpp"

#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "autostart.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "context_thread.hpp"
#include "identity.hpp"
#include "shell.hpp"

namespace qv::gtk {

namespace {

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Runs `fn` on the main loop: now when already there, else queued (never on the calling thread).
void post_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", std::string(identity::kProductName).c_str(), line.c_str());
  std::fflush(stderr);
  _exit(101);
}

std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string random_key() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("cannot read the system's entropy source: " + os_error_text(errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

const char* hooks_dir() {
  const char* d = std::getenv("QV_TEST_HOOKS_DIR");
  return d != nullptr && d[0] != '\0' ? d : nullptr;
}

void write_hook_file(const char* name, const std::string& line, bool append) {
  const char* dir = hooks_dir();
  if (dir == nullptr) return;
  std::ofstream out(fmt::format("{}/{}", dir, name), append ? std::ios::app : std::ios::trunc);
  out << line << "\n";
}

}  // namespace

// Signal trampolines with access to the shell.
struct ShellCallbacks {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (value == nullptr || !jsc_value_is_string(value)) return TRUE;  // not ours: dropped
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    shell->on_page_message(w->label, message, reply, jsc_value_get_context(value));
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    return on_window_event(*shell, w->label, WindowEvent::CloseRequested) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->window = nullptr;
    w->view = nullptr;
  }

  static gboolean on_quit_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
    shell->request_exit(0);
    return TRUE;
  }

  static gboolean on_close_accel(GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer) {
    if (GTK_IS_WINDOW(acceleratable)) gtk_window_close(GTK_WINDOW(acceleratable));
    return TRUE;
  }

  // The standard Edit menu's Undo and Redo: for key presses the page did not handle (the web
  // view passes those on), as a menu's key equivalents would. Cut, copy, paste and select all are
  // the web view's own key bindings.
  static gboolean on_view_key(GtkWidget* view, GdkEventKey* ev, gpointer) {
    const guint mods = ev->state & gtk_accelerator_get_default_mod_mask();
    if ((mods & GDK_CONTROL_MASK) == 0 || (mods & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0) return FALSE;
    const guint key = gdk_keyval_to_lower(ev->keyval);
    const char* command = nullptr;
    if (key == GDK_KEY_z) command = (mods & GDK_SHIFT_MASK) ? WEBKIT_EDITING_COMMAND_REDO : WEBKIT_EDITING_COMMAND_UNDO;
    if (command == nullptr) return FALSE;
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
    return TRUE;
  }

  static gboolean on_unix_signal(gpointer) {
    shell->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  static void on_tray_item(GtkMenuItem* item, gpointer) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-id"));
    if (id != nullptr) on_tray_menu(*shell, id);
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
    shell->create_windows();
    Window* w = shell->window(kMainWindow);
    return w != nullptr ? w->view : nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(identity::kProductName).c_str());
    webkit_application_info_set_version(info, 1, 3, 8);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
  }

  static GtkShell* shell;
};
GtkShell* ShellCallbacks::shell = nullptr;

GtkShell::GtkShell(AppContext ctx, bool automation)
    : ctx_(std::move(ctx)),
      automation_(automation),
      key_(random_key()),
      http_([this](std::string_view url) { return ctx_.http_scope_allows(url); }) {
  ShellCallbacks::shell = this;
}

std::string GtkShell::bridge_script() const {
  // Runs at document start in the top frame of the interface's own pages. Holds this launch's key
  // in a closure; every request carries it.
  return R"JS((function () {
  if (window.__QV_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.qv;
  if (!channel) return;
  var key = ")JS" + key_ + R"JS(";
  var listeners = new Map();
  var never = function () { return new Promise(function () {}); };
  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ key: key, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return channel.postMessage(message).then(function (text) {
      if (typeof text !== 'string') return never();  // a request the shell dropped
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.value;
    }, function (e) {
      throw String((e && e.message) || e);
    });
  }
  function event(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (h) {
      try { h({ event: name, payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  function on(name, h) {
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(h);
  }
  function off(name, h) {
    var set = listeners.get(name);
    if (set) { set.delete(h); if (!set.size) listeners.delete(name); }
  }
  Object.defineProperty(window, '__QV_IPC__', {
    value: Object.freeze({ invoke: invoke, event: event, on: on, off: off }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

void GtkShell::build() {
  g_main_thread = std::this_thread::get_id();
  std::string data_dir = (app_data_dir() / "webview").string();
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  std::string cache_dir = fmt::format("{}/{}", cache_home && cache_home[0] == '/' ? std::string(cache_home)
                                                                                  : std::string(g_get_user_cache_dir()),
                                      std::string(identity::kIdentifier));
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_schemes(*this, web_context_);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(ShellCallbacks::on_automation_started), nullptr);
  }
  g_unix_signal_add(SIGTERM, ShellCallbacks::on_unix_signal, nullptr);
  g_unix_signal_add(SIGINT, ShellCallbacks::on_unix_signal, nullptr);
  g_unix_signal_add(SIGHUP, ShellCallbacks::on_unix_signal, nullptr);
}

int GtkShell::run_loop() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->on_ready();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  if (!exit_requested_) g_main_loop_run(loop_);
  return exit_code_;
}

void GtkShell::on_ready() {
  if (ready_) return;
  ready_ = true;
  create_windows();
  try {
    setup_tray(*this, std::span<const std::uint8_t>(ctx_.default_icon_rgba.data(), ctx_.default_icon_rgba.size()));
  } catch (const std::exception& e) {
    fatal(fmt::format("failed to set up the application: {}", e.what()));
  }
  on_run_event(*this, RunEvent::Ready);
  write_hook_file("ready", std::to_string(::getpid()), false);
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
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, cfg.javascript);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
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

// ---- AppHandle -------------------------------------------------------------------------------

void GtkShell::emit(std::string_view event, const Json& payload) {
  std::string name(event);
  Json copy = payload;
  post_main([this, name, copy] {
    for (Window* w : windows()) emit_to(w->label, name, copy);
  });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  Window* w = window(label);
  if (w == nullptr || w->view == nullptr) return;
  std::string script = fmt::format("window.__QV_IPC__&&window.__QV_IPC__.event({},{})",
                                   json_text(Json(std::string(event))), json_text(payload));
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::request_exit(int code) {
  exit_code_ = code;
  exit_requested_ = true;
  post_main([this] {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  });
}

// ---- Shell -----------------------------------------------------------------------------------

bool GtkShell::has_window(std::string_view label) { return window(label) != nullptr; }

void GtkShell::show_window(std::string_view label) {
  if (Window* w = window(label)) gtk_widget_show(GTK_WIDGET(w->window));
}

void GtkShell::unminimize_window(std::string_view label) {
  if (Window* w = window(label)) gtk_window_deiconify(w->window);
}

void GtkShell::focus_window(std::string_view label) {
  if (Window* w = window(label)) gtk_window_present(w->window);
}

void GtkShell::hide_window(std::string_view label) {
  if (Window* w = window(label)) gtk_widget_hide(GTK_WIDGET(w->window));
}

bool GtkShell::autostart_is_enabled() { return autostart::is_enabled(); }
void GtkShell::autostart_enable() { autostart::enable(); }
void GtkShell::autostart_disable() { autostart::disable(); }

namespace {

GtkWidget* build_menu(const std::vector<TrayEntry>& entries, GtkWidget** show_item) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayEntry& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case TrayEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case TrayEntry::Kind::Check:
        item = gtk_check_menu_item_new_with_label(e.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        break;
      case TrayEntry::Kind::Submenu:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(e.children, show_item));
        break;
      case TrayEntry::Kind::Item:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        break;
    }
    if (item == nullptr) throw std::runtime_error("cannot create a menu item");
    if (!e.id.empty()) g_object_set_data_full(G_OBJECT(item), "qv-id", g_strdup(e.id.c_str()), g_free);
    gtk_widget_set_sensitive(item, e.enabled);
    if (e.kind == TrayEntry::Kind::Item || e.kind == TrayEntry::Kind::Check)
      g_signal_connect(item, "activate", G_CALLBACK(ShellCallbacks::on_tray_item), nullptr);
    if (e.id == "show") *show_item = item;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

void GtkShell::create_tray(const TraySpec& spec) {
  GtkWidget* show_item = nullptr;
  GtkWidget* menu = build_menu(spec.menu, &show_item);
  tray_menu_ = GTK_MENU(g_object_ref_sink(menu));

  AppIndicator* indicator =
      app_indicator_new(spec.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) throw std::runtime_error("cannot create the tray icon");
  indicator_ = G_OBJECT(indicator);
  if (spec.icon_rgba.size() == static_cast<size_t>(spec.icon_width * spec.icon_height * 4)) {
    // The indicator takes its image from a file: write the embedded icon once per run.
    std::string dir = fmt::format("{}/{}", g_get_user_runtime_dir(), std::string(identity::kIdentifier));
    g_mkdir_with_parents(dir.c_str(), 0700);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_width,
                                                 spec.icon_height, spec.icon_width * 4, nullptr, nullptr);
    std::string file = dir + "/tray-icon.png";
    if (pixbuf != nullptr && gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr)) {
      app_indicator_set_icon_theme_path(indicator, dir.c_str());
      app_indicator_set_icon_full(indicator, "tray-icon", spec.tooltip.c_str());
    }
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, tray_menu_);
  // Indicators report no plain clicks; their secondary activation (middle click) shows the window.
  if (show_item != nullptr) app_indicator_set_secondary_activate_target(indicator, show_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// ---- Bridge ----------------------------------------------------------------------------------

namespace {

// A pending reply to one page request, released on the main thread whoever lets go last.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    post_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  void send(bool ok, const Json& value) {
    std::string text = json_text(Json{{"ok", ok}, {"value", value}});
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

}  // namespace

void GtkShell::on_page_message(const std::string& label, const std::string& text, WebKitScriptMessageReply* reply,
                               JSCContext* context) {
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  auto key = msg.find("key");
  if (key == msg.end() || !key->is_string() || !same_key(key->get_ref<const std::string&>(), key_)) return;
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return;

  Invocation inv;
  inv.cmd = cmd->get<std::string>();
  if (auto args = msg.find("args"); args != msg.end() && args->is_object()) inv.args = std::move(*args);
  inv.window = label;
  inv.app = this;
  auto pending = std::make_shared<PendingReply>(reply, context);
  inv.resolver = std::make_shared<Resolver>([pending](bool ok, const Json& value) {
    if (on_main_thread()) {
      pending->send(ok, value);
    } else {
      post_main([pending, ok, value] { pending->send(ok, value); });
    }
  });
  route(label, std::move(inv));
}

void GtkShell::route(const std::string& label, Invocation inv) {
  auto resolver = inv.resolver;
  try {
    if (inv.cmd.starts_with("plugin:")) {
      if (!ctx_.allows(label, inv.cmd)) {
        resolver->reject(fmt::format("Command {} not allowed by ACL", inv.cmd));
        return;
      }
      if (!handle_service(*this, label, inv)) resolver->reject(command_not_found_text(inv.cmd));
      return;
    }
    if (automation_ && inv.cmd.starts_with("harness:")) {
      if (!handle_harness(label, inv)) resolver->reject(command_not_found_text(inv.cmd));
      return;
    }
    const std::string name = inv.cmd;
    if (!dispatch_command(std::move(inv))) resolver->reject(command_not_found_text(name));
  } catch (const std::exception& e) {
    resolver->reject(e.what());
  }
}

// ---- Harness hooks (only with --automation) ------------------------------------------------

namespace {

Json menu_json(GtkMenuShell* menu) {
  Json out = Json::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    Json e = Json::object();
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-id"));
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      e["kind"] = "separator";
    } else {
      GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
      e["kind"] = GTK_IS_CHECK_MENU_ITEM(item) ? "check" : sub != nullptr ? "submenu" : "item";
      e["id"] = id ? id : "";
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      e["text"] = text ? text : "";
      e["enabled"] = static_cast<bool>(gtk_widget_get_sensitive(item));
      if (GTK_IS_CHECK_MENU_ITEM(item))
        e["checked"] = static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
      if (sub != nullptr) e["children"] = menu_json(GTK_MENU_SHELL(sub));
    }
    out.push_back(std::move(e));
  }
  g_list_free(children);
  return out;
}

GtkWidget* find_menu_item(GtkMenuShell* menu, std::string_view id) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-id"));
    if (item_id != nullptr && id == item_id) found = item;
    else if (GTK_IS_MENU_ITEM(item) && gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) != nullptr)
      found = find_menu_item(GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))), id);
  }
  g_list_free(children);
  return found;
}

GtkWidget* newest_dialog() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(tops);
  return found;
}

Json open_dialogs_json() {
  Json out = Json::array();
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (!GTK_IS_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    Json d = Json::object();
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    d["title"] = title ? title : "";
    if (GTK_IS_MESSAGE_DIALOG(l->data)) {
      gchar *primary = nullptr, *secondary = nullptr;
      g_object_get(l->data, "text", &primary, "secondary-text", &secondary, nullptr);
      d["kind"] = "message";
      d["text"] = primary ? primary : "";
      d["secondary"] = secondary ? secondary : "";
      g_free(primary);
      g_free(secondary);
    } else if (GTK_IS_FILE_CHOOSER(l->data)) {
      GtkFileChooserAction a = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(l->data));
      d["kind"] = a == GTK_FILE_CHOOSER_ACTION_SAVE ? "save" : a == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder" : "open";
      d["multiple"] = static_cast<bool>(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(l->data)));
    } else {
      d["kind"] = "dialog";
    }
    out.push_back(std::move(d));
  }
  g_list_free(tops);
  return out;
}

bool respond_to_dialog(const std::string& response, const std::string& path) {
  GtkWidget* dialog = newest_dialog();
  if (dialog == nullptr) return false;
  gint id = GTK_RESPONSE_CANCEL;
  if (GTK_IS_FILE_CHOOSER(dialog)) {
    if (response == "accept" || response == "ok") {
      id = GTK_RESPONSE_ACCEPT;
      if (!path.empty()) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
          gchar* dir = g_path_get_dirname(path.c_str());
          gchar* base = g_path_get_basename(path.c_str());
          gtk_file_chooser_set_current_folder(chooser, dir);
          gtk_file_chooser_set_current_name(chooser, base);
          g_free(dir);
          g_free(base);
        } else {
          gtk_file_chooser_select_filename(chooser, path.c_str());
        }
      }
    }
  } else if (response == "ok" || response == "accept") {
    id = GTK_RESPONSE_OK;
  }
  gtk_dialog_response(GTK_DIALOG(dialog), id);
  return true;
}

}  // namespace

bool GtkShell::handle_harness(const std::string& label, Invocation& inv) {
  const std::string op = inv.cmd.substr(std::string_view("harness:").size());
  const Json& args = inv.args;
  auto text_arg = [&](const char* key) -> std::string {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (op == "tray_items") {
    inv.resolver->resolve(tray_menu_ ? menu_json(GTK_MENU_SHELL(tray_menu_)) : Json::array());
  } else if (op == "tray_menu") {
    // Choose a tray item as a user would: through the menu widget, so a check item flips first.
    std::string id = text_arg("id");
    GtkWidget* item = tray_menu_ ? find_menu_item(GTK_MENU_SHELL(tray_menu_), id) : nullptr;
    inv.resolver->resolve(nullptr);
    if (item != nullptr && gtk_widget_is_sensitive(item))
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
    else if (item == nullptr)
      on_tray_menu(*this, id);
  } else if (op == "tray_icon") {
    TrayIconEvent ev;
    std::string kind = text_arg("kind"), button = text_arg("button");
    ev.kind = kind == "double_click" ? TrayIconEvent::Kind::DoubleClick
              : kind == "enter"      ? TrayIconEvent::Kind::Enter
              : kind == "move"       ? TrayIconEvent::Kind::Move
              : kind == "leave"      ? TrayIconEvent::Kind::Leave
                                     : TrayIconEvent::Kind::Click;
    ev.button = button == "right" ? TrayIconEvent::Button::Right
                : button == "middle" ? TrayIconEvent::Button::Middle
                                     : TrayIconEvent::Button::Left;
    auto up = args.find("released");
    ev.released = up == args.end() || !up->is_boolean() || up->get<bool>();
    inv.resolver->resolve(nullptr);
    on_tray_icon(*this, ev);
  } else if (op == "close_window") {
    std::string target = text_arg("label");
    Window* w = window(target.empty() ? label : target);
    inv.resolver->resolve(w != nullptr);
    if (w != nullptr) gtk_window_close(w->window);
  } else if (op == "key") {
    // A key press with Ctrl as the window system would deliver it to the window (accelerators first).
    std::string target = text_arg("label"), key = text_arg("key");
    Window* w = window(target.empty() ? label : target);
    GdkWindow* gw = w != nullptr ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
    guint keyval = key.empty() ? 0 : gdk_keyval_from_name(key.c_str());
    inv.resolver->resolve(gw != nullptr && keyval != 0);
    if (gw != nullptr && keyval != 0) {
      GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
      ev->key.window = GDK_WINDOW(g_object_ref(gw));
      ev->key.send_event = TRUE;
      ev->key.time = GDK_CURRENT_TIME;
      auto shift = args.find("shift");
      ev->key.state = GDK_CONTROL_MASK | (shift != args.end() && shift->is_boolean() && shift->get<bool>() ? GDK_SHIFT_MASK : 0);
      ev->key.keyval = keyval;
      GdkKeymapKey* keys = nullptr;
      gint n = 0;
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(gw)), keyval, &keys, &n) &&
          n > 0)
        ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      g_free(keys);
      gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(gw))));
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
  } else if (op == "dialogs") {
    inv.resolver->resolve(open_dialogs_json());
  } else if (op == "dialog_respond") {
    // Answers the newest open dialog: "ok"/"accept" or "cancel"; a file chooser can be given a path.
    inv.resolver->resolve(respond_to_dialog(text_arg("response"), text_arg("path")));
  } else if (op == "resize") {
    // Asks for a size as a user dragging the frame would; the window keeps its minimum.
    Window* w = window(label);
    auto num = [&](const char* k) {
      auto it = args.find(k);
      return it != args.end() && it->is_number() ? it->get<int>() : 0;
    };
    inv.resolver->resolve(w != nullptr);
    if (w != nullptr) gtk_window_resize(w->window, std::max(1, num("width")), std::max(1, num("height")));
  } else if (op == "pid") {
    inv.resolver->resolve(static_cast<std::int64_t>(::getpid()));
  } else {
    return false;
  }
  return true;
}

}  // namespace qv::gtk

namespace qv {

[[noreturn]] void run(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;

  // The context, built on a thread of its own with a large stack; start-up waits for it.
  std::string error;
  std::optional<AppContext> ctx;
  if (const char* force = std::getenv("QV_TEST_FAIL_CONTEXT"); force != nullptr && force[0] != '\0') {
    error = "failed to build the application context: forced by QV_TEST_FAIL_CONTEXT";
  } else {
    ctx = build_app_context_on_thread(embedded_asset_table(), &error);
  }
  if (!ctx) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::fflush(stderr);
    _exit(101);
  }

  int gtk_argc = 1;
  char* gtk_argv_storage[] = {argv[0], nullptr};
  char** gtk_argv = gtk_argv_storage;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) gtk::fatal("failed to build the application: cannot open the display");

  static gtk::GtkShell* shell = new gtk::GtkShell(std::move(*ctx), automation);
  shell->build();
  int code = shell->run_loop();

  // The exit event, once: the companion service is stopped here.
  on_run_event(*shell, RunEvent::Exit);
  gtk::write_hook_file("exit", fmt::format("exit {}", code), true);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace qv
