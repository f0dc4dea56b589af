#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.hpp"
#include "base/json.hpp"
#include "dispatch.hpp"
#include "http_service.hpp"
#include "lifecycle.hpp"
#include "media_route.hpp"
#include "tray.hpp"

namespace qv::gtk {

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The address of the newest navigation the user started (a click), for the top-frame policy.
  std::string gesture_uri;
  // The interface page the top frame showed last; it is loaded again when the top frame ends up
  // on anything else.
  std::string page_uri;
};

class GtkShell final : public Shell {
 public:
  GtkShell(AppContext ctx, bool automation);

  // Application: web context, schemes, signals. Called once before the loop runs.
  void build();
  // Runs the loop until an exit request; returns the exit code.
  int run_loop();

  // AppHandle
  void emit(std::string_view event, const Json& payload) override;
  void request_exit(int code) override;

  // Shell
  bool has_window(std::string_view label) override;
  void show_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  bool autostart_is_enabled() override;
  void autostart_enable() override;
  void autostart_disable() override;
  void create_tray(const TraySpec& spec) override;

  const AppContext& context() const { return ctx_; }
  bool automation() const { return automation_; }
  Window* window(std::string_view label);
  std::vector<Window*> windows();
  HttpService& http() { return http_; }
  GtkMenu* tray_menu_widget() const { return tray_menu_; }
  MediaRoute& media() { return media_; }
  // This launch's secret of the asset protocol: every local-file address carries it.
  const std::string& asset_token() const { return asset_token_; }

  // Sends an event to one window's page (main thread).
  void emit_to(std::string_view label, std::string_view event, const Json& payload);

  // Bridge: one message from a page, as parse_invocation reads it; `reply` answers it (kept until
  // the answer is ready).
  void on_page_message(const std::string& label, Json msg, WebKitScriptMessageReply* reply);

 private:
  void on_ready();
  void create_windows();
  Window& create_window(const WindowConfig& cfg);
  void route(const std::string& label, Invocation inv);
  bool handle_harness(const std::string& label, Invocation& inv);
  std::string bridge_script() const;

  AppContext ctx_;
  bool automation_;
  std::string key_;  // this launch's invocation key
  std::string asset_token_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exit_requested_{false};
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  HttpService http_;
  MediaRoute media_;
  GtkMenu* tray_menu_ = nullptr;
  GObject* indicator_ = nullptr;
  bool ready_ = false;

  friend struct ShellCallbacks;
};

// Built-in services ("plugin:<group>|<operation>"): answers through inv.resolver and returns true
// when the operation is one of ours; false leaves the "not found" answer to the caller.
bool handle_service(GtkShell& shell, const std::string& label, Invocation& inv);

// The interface's custom schemes: the asset table and the local-file asset protocol.
inline constexpr const char* kAppScheme = "qovra";
inline constexpr const char* kAssetScheme = "asset";
void register_schemes(GtkShell& shell, WebKitWebContext* context);

// Native message and file dialogs; each answers through the resolver when the user is done.
void dialog_message(GtkWindow* parent, const Json& args, std::shared_ptr<Resolver> answer);
void dialog_open(GtkWindow* parent, const Json& args, std::shared_ptr<Resolver> answer);
void dialog_save(GtkWindow* parent, const Json& args, std::shared_ptr<Resolver> answer);
// The page's alert and confirm as native message dialogs.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer window);

}  // namespace qv::gtk
