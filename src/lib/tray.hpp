#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle.hpp"

namespace qv {

struct TrayEntry {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<TrayEntry> children;  // a submenu's entries
};

struct TraySpec {
  std::string id;                       // "main-tray"
  std::string tooltip;                  // "qovra工具平台"
  std::vector<TrayEntry> menu;
  bool menu_on_left_click = false;
  std::span<const std::uint8_t> icon_rgba;  // 32 x 32 RGBA, or empty for no image
  int icon_width = 32, icon_height = 32;
};

inline constexpr std::string_view kTrayNavEvent = "tray-nav";

// The tray menu, top to bottom; the start-at-login item checked as given.
std::vector<TrayEntry> tray_menu(bool autostart_registered);

// The setup hook: reads the start-at-login state once, builds the menu and creates the tray icon.
// Throws the first failure of creating the tray.
void setup_tray(Shell& shell, std::span<const std::uint8_t> icon_rgba);

// A chosen menu item, by identifier.
void on_tray_menu(Shell& shell, std::string_view id);

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  bool released = true;  // button state of a click: up
};

// A pointer event on the tray icon: a left click, at its release, shows the main window.
void on_tray_icon(Shell& shell, const TrayIconEvent& event);

// Shows, restores and focuses the main window when it exists; each step's failure is ignored.
void show_main_window(Shell& shell);

}  // namespace qv
