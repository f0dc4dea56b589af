#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asset_table.hpp"

namespace qv {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  static std::optional<SemVer> parse(std::string_view text);
  auto operator<=>(const SemVer&) const = default;  // precedence per semver rules is compare()
  int compare(const SemVer& other) const;           // <0, 0, >0 by semantic-version precedence
};

struct WindowConfig {
  std::string label;
  std::string url;  // page of the asset table
  std::string title;
  double width = 0, height = 0, min_width = 0, min_height = 0;
  bool center = true, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop_enabled = true, link_preview = true, javascript = true;
  bool zoom_hotkeys = false, incognito = false, browser_extensions = false;
};

// Built-in shell operations are named "plugin:<group>|<operation>", e.g. "plugin:http|fetch",
// "plugin:dialog|open", "plugin:autostart|is_enabled", "plugin:window|inner_size".
struct Grant {
  std::string group;
  std::string operation;
  std::string window_pattern;  // glob over window labels
  bool has_url_scope = false;
};

struct AppContext {
  std::string product_name, identifier;
  SemVer version;
  std::string dev_url;       // development server
  std::string frontend_dist; // release interface folder
  std::vector<WindowConfig> windows;  // exactly one: "main"
  std::string asset_protocol_scope;   // "**"
  std::optional<std::string> csp;     // none
  std::array<std::uint8_t, 32 * 32 * 4> default_icon_rgba{};
  // package information, bundle settings, the permission catalogue: see app_context.cpp
  std::vector<Grant> grants;                  // the 103 resolved grants, ordered by group, operation
  std::vector<std::string> http_allow;        // URL patterns of the HTTP scope, in order
  std::unique_ptr<AssetTable> assets;         // the asset provider

  const WindowConfig& main_window() const;
  // Whether the window labelled `window_label` may call the built-in operation `command`
  // ("plugin:<group>|<operation>").
  bool allows(std::string_view window_label, std::string_view command) const;
  // Whether an HTTP request of the interface may go to `url`.
  bool http_scope_allows(std::string_view url) const;
};

AppContext build_app_context(AssetTable assets);

}  // namespace qv
