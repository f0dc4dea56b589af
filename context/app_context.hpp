#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asset_table.hpp"
#include "url_scope.hpp"

namespace qv {

// A semantic version: MAJOR.MINOR.PATCH, then an optional pre-release after "-" and optional build
// metadata after "+".
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  // Nothing unless `text` is a valid semantic version (numeric parts without leading zeros,
  // dot-separated identifiers of [0-9A-Za-z-], no empty identifiers).
  static std::optional<SemVer> parse(std::string_view text);
  // Ordering by precedence (build metadata ignored); == compares every field.
  std::weak_ordering operator<=>(const SemVer& other) const { return compare(other) <=> 0; }
  bool operator==(const SemVer&) const = default;
  int compare(const SemVer& other) const;  // <0, 0, >0 by semantic-version precedence
  std::string text() const;                // "1.3.8", "1.0.0-rc.1+build.5"
};

struct WindowConfig {
  std::string label;
  std::string url;  // page of the asset table
  std::string title;
  double width = 0, height = 0, min_width = 0, min_height = 0;
  std::optional<double> max_width, max_height;  // none
  std::optional<double> x, y;                   // none: centred
  bool create = true;                           // created at start
  bool center = true, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop_enabled = true, link_preview = true, javascript = true;
  bool zoom_hotkeys = false, incognito = false, browser_extensions = false;
  std::string title_bar_style = "visible";  // the system's standard title bar
  bool hidden_title = false;
  std::optional<std::string> theme, background_color;  // none: the system's
  std::optional<std::string> user_agent, proxy_url, data_directory, parent, window_class_name,
      tab_group;                       // none given
  std::optional<bool> devtools;        // not set: the shell's default for the build
  bool use_https_scheme = false;       // the plain custom scheme
};

struct BundleSettings {
  std::vector<std::string> icons;  // in order
  std::string license_file;
  std::string minimum_system_version;
  struct DiskImage {
    double window_width = 0, window_height = 0;
    double app_x = 0, app_y = 0;                    // the application's icon
    double applications_x = 0, applications_y = 0;  // the link to the applications folder
  } disk_image;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Pages talk to the shell directly, with no isolation layer in between.
enum class PagePattern { Plain };

// One permission of a group: allows or denies the listed operations of that group.
struct Permission {
  std::string identifier;  // "allow-set-title", "deny-set-title", "allow-ask", ...
  bool allow = true;
  std::vector<std::string> operations;  // snake_case operation names of the group
};

struct PermissionGroup {
  std::string name;                      // "autostart", "core", "app", ...
  std::vector<std::string> operations;   // the group's operations, sorted
  std::vector<Permission> permissions;   // allow-X and deny-X for each operation X, then extras
  std::vector<std::string> default_set;  // permission identifiers, or "<group>:default"
};

// The program's one capability, applied to the catalogue to give the resolved grants.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // glob patterns over window labels
  std::vector<std::string> permissions;  // "<group>:default"
  std::vector<std::string> http_allow;   // URL scope of the HTTP permissions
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
  bool asset_protocol_enabled = true;
  std::optional<std::string> csp;     // none
  PagePattern page_pattern = PagePattern::Plain;
  BundleSettings bundle;
  PackageInfo package;
  std::array<std::uint8_t, 32 * 32 * 4> default_icon_rgba{};  // also the tray icon
  std::vector<PermissionGroup> catalogue;     // groups in catalogue order
  Capability capability;
  std::vector<Grant> grants;                  // the 103 resolved grants, ordered by group, operation
  std::vector<std::string> http_allow;        // URL patterns of the HTTP scope, in order
  std::vector<std::string> http_deny;         // none
  std::vector<UrlPattern> http_allow_patterns, http_deny_patterns;  // the same, parsed
  std::unique_ptr<AssetTable> assets;         // the asset provider

  const WindowConfig& main_window() const;
  // Whether the window labelled `window_label` may call `command`. A built-in operation
  // ("plugin:<group>|<operation>") needs a grant for it whose window pattern matches the label;
  // anything else named "plugin:..." is refused. Names without the "plugin:" prefix are the
  // application's own commands, which the access rules do not cover: always true.
  bool allows(std::string_view window_label, std::string_view command) const;
  // Whether an HTTP request of the interface may go to `url` (absolute URL text).
  bool http_scope_allows(std::string_view url) const;
};

// Assembles the context; throws only if one of its constants fails to parse.
AppContext build_app_context(AssetTable assets);

// Every granted built-in operation as "plugin:<group>|<operation>", sorted (103 names). The
// platform layer can check that each built-in service it implements is in this list.
std::vector<std::string> granted_operation_names();

// Refusal texts of the shell.
std::string acl_refusal_text(std::string_view command);      // "Command {} not allowed by ACL"
std::string http_scope_refusal_text(std::string_view url);   // "url not allowed on the configured scope: {}"

}  // namespace qv
