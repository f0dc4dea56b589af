// The application: web context, start-up, the main loop, the exit path and the Shell's window
// operations. Windows and web views, the bridge, the tray and the automation hooks have files of
// their own.
#include "gtk_shell.hpp"

#include <glib-unix.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "autostart.hpp"
#include "base/error.hpp"
#include "base/file_mask.hpp"
#include "base/paths.hpp"
#include "context_thread.hpp"
#include "identity.hpp"
#include "shell.hpp"
#include "shell_internal.hpp"
#include "single_instance.hpp"
#include "tray.hpp"

namespace qv::gtk {

namespace {

std::thread::id g_main_thread;

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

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

namespace {

// Start-up refused before anything is written: the reason goes to the standard error and, when a
// display can be opened, into a message window the user closes.
[[noreturn]] void refuse_to_start(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", std::string(identity::kProductName).c_str(), text.c_str());
  std::fflush(stderr);
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(identity::kProductName).c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  _exit(101);
}

}  // namespace

std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

std::string random_key() {
  std::optional<std::string> key = random_hex(16);
  if (!key) fatal("cannot read the system's entropy source: " + os_error_text(errno));
  return *key;
}

}  // namespace

const char* hooks_dir() {
  const char* d = std::getenv("QV_TEST_HOOKS_DIR");
  return d != nullptr && d[0] != '\0' ? d : nullptr;
}

void write_hook_file(const char* name, const std::string& line, bool append) {
  const char* dir = hooks_dir();
  if (dir == nullptr) return;
  // "e": close-on-exec, as every descriptor of ours.
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(fmt::format("{}/{}", dir, name).c_str(), append ? "ae" : "we"),
                                            &std::fclose);
  if (out) std::fprintf(out.get(), "%s\n", line.c_str());
}

GtkShell* ShellCallbacks::shell = nullptr;

gboolean ShellCallbacks::on_unix_signal(gpointer) {
  shell->request_exit(0);
  return G_SOURCE_CONTINUE;
}

GtkShell::GtkShell(AppContext ctx, bool automation)
    : ctx_(std::move(ctx)),
      automation_(automation),
      key_(random_key()),
      asset_token_(random_key()),
      http_([this](std::string_view url) { return ctx_.http_scope_allows(url); }),
      media_(ctx_.asset_protocol_scope, random_key()) {
  ShellCallbacks::shell = this;
}

void GtkShell::build() {
  g_main_thread = std::this_thread::get_id();
  std::string data_dir = (app_data_dir() / "webview").string();
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  std::string cache_dir = fmt::format("{}/{}", cache_home && cache_home[0] == '/' ? std::string(cache_home)
                                                                                  : std::string(g_get_user_cache_dir()),
                                      std::string(identity::kIdentifier));
  // The data folder and the web engine's cache hold the login token, keys and storage: an install
  // that left them readable to others is made private.
  make_tree_private(app_data_dir());
  make_tree_private(cache_dir);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_schemes(*this, web_context_);
  // Without the media route the pages fall back to the asset protocol (pictures still show).
  try {
    media_.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "media route not available: %s\n", e.what());
  }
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

}  // namespace qv::gtk

namespace qv {

[[noreturn]] void run(int argc, char** argv) {
  // Before any thread: what the program and the web engine's processes create is private unless
  // made for the user's own folders (file_mask.hpp).
  keep_new_files_private();
  // A data folder that another user could change is not used at all (it holds the login token).
  if (std::string refusal = app_data_dir_refusal(); !refusal.empty()) gtk::refuse_to_start(refusal);
  // One copy per data folder, decided before anything of this start writes there or the web engine
  // opens its storage: a later start presents the running copy's window and ends.
  static const InstanceClaim instance = InstanceClaim::take(app_data_dir());
  if (instance.state() == InstanceClaim::State::Running) {
    const bool asked = ask_running_copy_to_present(app_data_dir());
    std::fprintf(stderr, "%s: already running%s\n", std::string(identity::kProductName).c_str(),
                 asked ? "; its window is shown" : "");
    std::fflush(stderr);
    _exit(0);
  }
  if (instance.state() == InstanceClaim::State::Failed) gtk::refuse_to_start(instance.error());
  // Answer bodies cross to the page in pieces of a few MiB, each copied a few times on the way
  // (base64, the reply's text, the engine's string). Served from fresh mappings, every copy is
  // paid again in page faults; kept in the heap, the same pages serve the next piece.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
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
  if (instance.present_requests() >= 0) {
    g_unix_fd_add(
        instance.present_requests(), G_IO_IN,
        [](gint, GIOCondition, gpointer) -> gboolean {
          if (instance.drain_requests()) show_main_window(*shell);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  int code = shell->run_loop();

  // The exit event, once: the companion service is stopped here.
  on_run_event(*shell, RunEvent::Exit);
  shell->media().stop();
  gtk::write_hook_file("exit", fmt::format("exit {}", code), true);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace qv
