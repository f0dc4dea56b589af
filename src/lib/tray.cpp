/*
 * Builds the tray icon with its menu and turns tray events into window actions, start-at-login
 * changes and a navigation event. setup_tray takes the menu from tray_menu, and the identifiers
 * set there are the ones on_tray_menu compares against, so the two must change together. Failed
 * window, registration and emit calls are swallowed, while a failure of create_tray or
 * request_exit reaches the caller.
 */
#include "tray.hpp"

#include "identity.hpp"

namespace qv {

namespace {

TrayEntry item(std::string id, std::string text, bool enabled = true) {
  return TrayEntry{TrayEntry::Kind::Item, std::move(id), std::move(text), enabled, false, {}};
}
TrayEntry separator() { return TrayEntry{TrayEntry::Kind::Separator, {}, {}, true, false, {}}; }

template <class F>
void ignoring_failure(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

std::vector<TrayEntry> tray_menu(bool autostart_registered) {
  const std::string title(identity::kWindowTitle);
  TrayEntry quick{TrayEntry::Kind::Submenu, "quick", "快捷操作", true, false, {}};
  // The "nav:" prefix routes these entries to the navigation branch of on_tray_menu; what follows
  // it becomes the event's payload.
  quick.children = {item("nav:/download", "一键下载"), item("nav:/rewrite", "数字人合成"), separator(),
                    item("nav:settings", "设置")};
  TrayEntry autostart{TrayEntry::Kind::Check, "autostart", "开机自启", true, autostart_registered, {}};
  return {
      item("title", title, false),
      separator(),
      item("show", "显示主窗口"),
      item("hide", "隐藏到托盘"),
      separator(),
      std::move(quick),
      separator(),
      std::move(autostart),
      separator(),
      item("quit", "退出 " + title),
  };
}

void setup_tray(Shell& shell, std::span<const std::uint8_t> icon_rgba) {
  bool registered = false;
  try {
    registered = shell.autostart_is_enabled();
  } catch (...) {
    registered = false;  // unreadable state: the item starts unchecked
  }
  TraySpec spec;
  spec.id = "main-tray";
  spec.tooltip = std::string(identity::kWindowTitle);
  spec.menu = tray_menu(registered);
  spec.menu_on_left_click = false;
  spec.icon_rgba = icon_rgba;
  shell.create_tray(spec);
}

void show_main_window(Shell& shell) {
  bool exists = false;
  // When the query itself fails, exists stays false and the window is left alone.
  ignoring_failure([&] { exists = shell.has_window(kMainWindow); });
  if (!exists) return;
  // Each step has a guard of its own, so a failed show still lets unminimize and focus run.
  ignoring_failure([&] { shell.show_window(kMainWindow); });
  ignoring_failure([&] { shell.unminimize_window(kMainWindow); });
  ignoring_failure([&] { shell.focus_window(kMainWindow); });
}

void on_tray_menu(Shell& shell, std::string_view id) {
  if (id == "show") {
    show_main_window(shell);
  } else if (id == "hide") {
    ignoring_failure([&] {
      if (shell.has_window(kMainWindow)) shell.hide_window(kMainWindow);
    });
  } else if (id == "quit") {
    shell.request_exit(0);
  } else if (id == "autostart") {
    // Decided by the registration read now, not by the check mark.
    bool registered = false;
    try {
      registered = shell.autostart_is_enabled();
    } catch (...) {
      registered = false;
    }
    ignoring_failure([&] {
      if (registered)
        shell.autostart_disable();
      else
        shell.autostart_enable();
    });
  } else if (id.starts_with("nav:")) {
    // "nav:/download" gives "/download" and "nav:settings" gives "settings"; a repeated prefix is
    // stripped whole, so "nav:nav:x" gives "x".
    std::string_view payload = id;
    while (payload.starts_with("nav:")) payload.remove_prefix(4);
    show_main_window(shell);
    ignoring_failure([&] { shell.emit(kTrayNavEvent, Json(std::string(payload))); });
  }
  // "title", "quick" and anything else: nothing
}

void on_tray_icon(Shell& shell, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left && event.released)
    show_main_window(shell);
}

}  // namespace qv
