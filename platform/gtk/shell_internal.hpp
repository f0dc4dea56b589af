#pragma once
// What the platform layer's files share: the main loop's helpers, the test hooks and the
// trampolines that connect GTK and WebKit signals to the shell.
#include <functional>
#include <string>
#include <string_view>

#include "base/random.hpp"
#include "gtk_shell.hpp"
#include "page_policy.hpp"

namespace qv::gtk {

// True on the thread that runs the main loop.
bool on_main_thread();
// Runs `fn` on the main loop: now when already there, else queued (never on the calling thread).
void post_main(std::function<void()> fn);
// Ends the process with code 101 after one line on stderr.
[[noreturn]] void fatal(const std::string& line);
std::string json_text(const Json& v);

// Test hooks (QV_TEST_HOOKS_DIR): the folder, or null when unset.
const char* hooks_dir();
void write_hook_file(const char* name, const std::string& line, bool append);

// Signal trampolines with access to the shell.
struct ShellCallbacks {
  static GtkShell* shell;

  // the application (gtk_shell.cpp)
  static gboolean on_unix_signal(gpointer);
  // windows and web views (window.cpp)
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_quit_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer);
  static gboolean on_close_accel(GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer);
  static gboolean on_view_key(GtkWidget* view, GdkEventKey* ev, gpointer);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer);
  // the bridge (bridge.cpp)
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  // the tray (tray_icon.cpp)
  static void on_tray_item(GtkMenuItem* item, gpointer);
  // automation (automation.cpp)
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer);
};

}  // namespace qv::gtk
