// The application context: fixed configuration, the permission catalogue, the resolved grants and
// the HTTP scope, assembled from the tables below.
#include "app_context.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "identity.hpp"

namespace qv {

// Turns the constant tables below into an AppContext and answers access questions from it.
// build_app_context copies the table texts into owned strings, parses the version and the URL
// patterns, and takes over the asset table. After that, allows searches the sorted grants for a
// window and command, and http_scope_allows tests a URL against the parsed patterns. The grants
// are a table of their own, not computed from the catalogue and the capability, so a change to the
// default sets or to the capability needs matching rows in kGrants.
std::array<std::uint8_t, 32 * 32 * 4> default_icon_rgba();  // default_icon.cpp

namespace {

using sv = std::string_view;

// ---- configuration --------------------------------------------------------------------------------

constexpr sv kDevUrl = "http://localhost:1420/";
constexpr sv kFrontendDist = "../dist";
constexpr sv kMainWindowLabel = "main";
constexpr sv kMainWindowPage = "index.html";
constexpr sv kAssetProtocolScope = "**";

constexpr sv kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                               "icons/icon.icns", "icons/icon.ico"};
constexpr sv kBundleLicenseFile = "dmg/license-zh.rtf";
constexpr sv kBundleMinimumSystemVersion = "10.13";

constexpr sv kPackageName = "qovra-vantle";
constexpr sv kPackageAuthors = "qovra";
constexpr sv kPackageDescription = "Vantle 桌面客户端";
constexpr sv kPackagePackageName = "vantle-desktop";

// ---- permission catalogue -------------------------------------------------------------------------

struct ExtraPermission {
  sv identifier;
  bool allow;
  // Several identifiers may name the same operation, as allow-ask and allow-confirm both do with
  // message.
  sv operation;
};

// One group of the catalogue. The spans view constexpr arrays with static lifetime, so a row owns
// nothing. An empty span simply adds nothing: core has no operations and consists only of a
// default set.
struct GroupRow {
  sv name;
  std::span<const sv> operations;        // sorted; each gets allow-X and deny-X
  std::span<const sv> default_ops;       // default set: allow-X of these ...
  std::span<const ExtraPermission> extra_permissions;
  std::span<const sv> extra_defaults;    // ... then these identifiers
};

// Operation names keep their underscores here; only the identifiers made from them use hyphens, so
// is_enabled gives allow-is-enabled and deny-is-enabled.
constexpr sv kAutostartOps[] = {"disable", "enable", "is_enabled"};

// These name the default sets of other groups, so they are passed as extra_defaults and copied as
// written, without an allow- prefix.
constexpr sv kCoreDefaults[] = {"path:default",      "event:default", "window:default",
                                "webview:default",   "app:default",   "image:default",
                                "resources:default", "menu:default",  "tray:default"};

constexpr sv kAppOps[] = {"bundle_type",     "identifier", "name",          "register_listener",
                          "remove_listener", "shell_version", "supports_multiple_windows", "version"};

constexpr sv kEventOps[] = {"emit", "emit_to", "listen", "unlisten"};

constexpr sv kImageOps[] = {"from_bytes", "from_path", "new", "rgba", "size"};

constexpr sv kMenuOps[] = {"append",
                           "create_default",
                           "get",
                           "insert",
                           "is_checked",
                           "is_enabled",
                           "items",
                           "new",
                           "popup",
                           "prepend",
                           "remove",
                           "remove_at",
                           "set_accelerator",
                           "set_as_application_menu",
                           "set_as_help_menu",
                           "set_as_window_menu",
                           "set_as_windows_menu",
                           "set_checked",
                           "set_enabled",
                           "set_icon",
                           "set_text",
                           "text"};

constexpr sv kPathOps[] = {"basename", "dirname",   "extname", "is_absolute",
                           "join",     "normalize", "resolve", "resolve_directory"};

constexpr sv kResourcesOps[] = {"close"};

constexpr sv kTrayOps[] = {"get_by_id",
                           "new",
                           "remove_by_id",
                           "set_icon",
                           "set_icon_as_template",
                           "set_icon_with_as_template",
                           "set_menu",
                           "set_show_menu_on_left_click",
                           "set_temporary_directory_path",
                           "set_title",
                           "set_tooltip",
                           "set_visible"};

// Of the webview and window groups only queries (and the two toggles) are in the default sets.
constexpr sv kWebviewOps[] = {"create_webview",   "create_webview_window",  "list_all_webviews",
                              "set_webview_position", "set_webview_size",  "toggle_developer_tools",
                              "webview_close",    "webview_position",       "webview_size"};
// A subset of kWebviewOps, and the same four operations have rows in kGrants. The others, such as
// create_webview and webview_close, stay in the catalogue but are refused by allows.
constexpr sv kWebviewDefaults[] = {"list_all_webviews", "toggle_developer_tools", "webview_position",
                                   "webview_size"};

constexpr sv kWindowOps[] = {
    "activity_name",   "available_monitors", "close",         "create",           "current_monitor",
    "cursor_position", "destroy",            "hide",          "inner_position",   "inner_size",
    "is_always_on_top", "is_closable",       "is_decorated",  "is_enabled",       "is_focused",
    "is_fullscreen",   "is_maximizable",     "is_maximized",  "is_minimizable",   "is_minimized",
    "is_resizable",    "is_visible",         "list_all_windows", "maximize",      "minimize",
    "monitor_from_point", "outer_position",  "outer_size",    "primary_monitor",  "scale_factor",
    "scene_identifier", "set_position",      "set_size",      "set_title",        "show",
    "theme",           "title",              "toggle_maximize", "unmaximize"};
// Leaves out operations that change or close a window, such as set_title, hide and close, with
// toggle_maximize as the one exception. A name added here takes effect in allows only with its own
// row in kGrants.
constexpr sv kWindowDefaults[] = {
    "activity_name",   "available_monitors", "current_monitor", "cursor_position", "inner_position",
    "inner_size",      "is_always_on_top",   "is_closable",     "is_decorated",    "is_enabled",
    "is_focused",      "is_fullscreen",      "is_maximizable",  "is_maximized",    "is_minimizable",
    "is_minimized",    "is_resizable",       "is_visible",      "list_all_windows", "monitor_from_point",
    "outer_position",  "outer_size",         "primary_monitor", "scale_factor",    "scene_identifier",
    "theme",           "title",              "toggle_maximize"};

constexpr sv kDialogOps[] = {"message", "open", "save"};
// Asking and confirming have no operation of their own: they are further identifiers for message,
// so kGrants needs a single dialog row for all three.
constexpr ExtraPermission kDialogExtra[] = {{"allow-ask", true, "message"},
                                            {"deny-ask", false, "message"},
                                            {"allow-confirm", true, "message"},
                                            {"deny-confirm", false, "message"}};
// Appended after the generated names, so the default set of dialog reads allow-message,
// allow-open, allow-save, allow-ask, allow-confirm.
constexpr sv kDialogExtraDefaults[] = {"allow-ask", "allow-confirm"};

constexpr sv kHttpOps[] = {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"};

// Catalogue order.
constexpr GroupRow kCatalogue[] = {
    {"autostart", kAutostartOps, kAutostartOps, {}, {}},
    {"core", {}, {}, {}, kCoreDefaults},
    {"app", kAppOps, kAppOps, {}, {}},
    {"event", kEventOps, kEventOps, {}, {}},
    {"image", kImageOps, kImageOps, {}, {}},
    {"menu", kMenuOps, kMenuOps, {}, {}},
    {"path", kPathOps, kPathOps, {}, {}},
    {"resources", kResourcesOps, kResourcesOps, {}, {}},
    {"tray", kTrayOps, kTrayOps, {}, {}},
    {"webview", kWebviewOps, kWebviewDefaults, {}, {}},
    {"window", kWindowOps, kWindowDefaults, {}, {}},
    {"dialog", kDialogOps, kDialogOps, kDialogExtra, kDialogExtraDefaults},
    {"http", kHttpOps, kHttpOps, {}, {}},
};

// ---- the capability and its resolved grants -------------------------------------------------------

constexpr sv kCapabilityIdentifier = "default";
// Element 0 becomes the window pattern of each grant, so the array must not be empty. A second
// pattern would be listed in the capability but reach no grant.
constexpr sv kCapabilityWindows[] = {"main"};
// core:default stands for the nine sets in kCoreDefaults; with the other three names that makes
// the twelve groups that have rows in kGrants.
constexpr sv kCapabilityPermissions[] = {"core:default", "autostart:default", "dialog:default",
                                         "http:default"};

// HTTP scope, in order; no denied patterns.
constexpr sv kHttpAllow[] = {"http://localhost:*/*", "http://127.0.0.1:*/*", "http://*:*/*",
                             "http://*/*", "https://*/*"};

struct GrantRow {
  sv group;
  sv operation;
  // True for the http rows only. It is copied into the grant as has_url_scope, but allows does not
  // look at it: the URL itself is tested by http_scope_allows.
  bool url_scope;
};

// Sorted by group, then operation; every grant is for the window pattern "main".
constexpr GrantRow kGrants[] = {
    {"app", "bundle_type", false},
    {"app", "identifier", false},
    {"app", "name", false},
    {"app", "register_listener", false},
    {"app", "remove_listener", false},
    {"app", "shell_version", false},
    {"app", "supports_multiple_windows", false},
    {"app", "version", false},
    {"autostart", "disable", false},
    {"autostart", "enable", false},
    {"autostart", "is_enabled", false},
    {"dialog", "message", false},
    {"dialog", "open", false},
    {"dialog", "save", false},
    {"event", "emit", false},
    {"event", "emit_to", false},
    {"event", "listen", false},
    {"event", "unlisten", false},
    {"http", "fetch", true},
    {"http", "fetch_cancel", true},
    {"http", "fetch_cancel_body", true},
    {"http", "fetch_read_body", true},
    {"http", "fetch_send", true},
    {"image", "from_bytes", false},
    {"image", "from_path", false},
    {"image", "new", false},
    {"image", "rgba", false},
    {"image", "size", false},
    {"menu", "append", false},
    {"menu", "create_default", false},
    {"menu", "get", false},
    {"menu", "insert", false},
    {"menu", "is_checked", false},
    {"menu", "is_enabled", false},
    {"menu", "items", false},
    {"menu", "new", false},
    {"menu", "popup", false},
    {"menu", "prepend", false},
    {"menu", "remove", false},
    {"menu", "remove_at", false},
    {"menu", "set_accelerator", false},
    {"menu", "set_as_application_menu", false},
    {"menu", "set_as_help_menu", false},
    {"menu", "set_as_window_menu", false},
    {"menu", "set_as_windows_menu", false},
    {"menu", "set_checked", false},
    {"menu", "set_enabled", false},
    {"menu", "set_icon", false},
    {"menu", "set_text", false},
    {"menu", "text", false},
    {"path", "basename", false},
    {"path", "dirname", false},
    {"path", "extname", false},
    {"path", "is_absolute", false},
    {"path", "join", false},
    {"path", "normalize", false},
    {"path", "resolve", false},
    {"path", "resolve_directory", false},
    {"resources", "close", false},
    {"tray", "get_by_id", false},
    {"tray", "new", false},
    {"tray", "remove_by_id", false},
    {"tray", "set_icon", false},
    {"tray", "set_icon_as_template", false},
    {"tray", "set_icon_with_as_template", false},
    {"tray", "set_menu", false},
    {"tray", "set_show_menu_on_left_click", false},
    {"tray", "set_temporary_directory_path", false},
    {"tray", "set_title", false},
    {"tray", "set_tooltip", false},
    {"tray", "set_visible", false},
    {"webview", "list_all_webviews", false},
    {"webview", "toggle_developer_tools", false},
    {"webview", "webview_position", false},
    {"webview", "webview_size", false},
    {"window", "activity_name", false},
    {"window", "available_monitors", false},
    {"window", "current_monitor", false},
    {"window", "cursor_position", false},
    {"window", "inner_position", false},
    {"window", "inner_size", false},
    {"window", "is_always_on_top", false},
    {"window", "is_closable", false},
    {"window", "is_decorated", false},
    {"window", "is_enabled", false},
    {"window", "is_focused", false},
    {"window", "is_fullscreen", false},
    {"window", "is_maximizable", false},
    {"window", "is_maximized", false},
    {"window", "is_minimizable", false},
    {"window", "is_minimized", false},
    {"window", "is_resizable", false},
    {"window", "is_visible", false},
    {"window", "list_all_windows", false},
    {"window", "monitor_from_point", false},
    {"window", "outer_position", false},
    {"window", "outer_size", false},
    {"window", "primary_monitor", false},
    {"window", "scale_factor", false},
    {"window", "scene_identifier", false},
    {"window", "theme", false},
    {"window", "title", false},
    {"window", "toggle_maximize", false},
};
// Catches a row lost or added by accident. By group: app 8, autostart 3, dialog 3, event 4, http
// 5, image 5, menu 22, path 8, resources 1, tray 12, webview 4, window 28, together 103.
static_assert(std::size(kGrants) == 103);
// allows finds grants by binary search, so a row out of order could make it miss a grant. Names
// compare byte by byte and a shorter prefix comes first: fetch, then fetch_cancel, then
// fetch_cancel_body. Equal neighbours pass this check.
static_assert(std::is_sorted(std::begin(kGrants), std::end(kGrants), [](const GrantRow& a, const GrantRow& b) {
  return a.group != b.group ? a.group < b.group : a.operation < b.operation;
}));

// Stripped from commands by allows and put in front of names by granted_operation_names, so both
// sides agree on the form.
constexpr sv kOperationPrefix = "plugin:";

// Joins first and then replaces underscores throughout, so allow and set_title give
// allow-set-title. The original spelling cannot be recovered from the result, which is why a
// permission also stores its operation names.
std::string permission_id(sv verb, sv operation) {
  std::string out = std::string(verb) + "-" + std::string(operation);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Copies views into owned strings in the same order. It needs only std::begin and std::end, so it
// takes the constant arrays as well as the spans of a row.
template <class Span>
std::vector<std::string> strings(const Span& items) {
  return std::vector<std::string>(std::begin(items), std::end(items));
}

// Expands each row in table order. Three operations give six permissions, as for autostart; dialog
// adds its four extras to reach ten.
std::vector<PermissionGroup> build_catalogue() {
  std::vector<PermissionGroup> out;
  for (const GroupRow& row : kCatalogue) {
    PermissionGroup g;
    g.name = std::string(row.name);
    g.operations = strings(row.operations);
    for (sv op : row.operations) {
      g.permissions.push_back({permission_id("allow", op), true, {std::string(op)}});
      g.permissions.push_back({permission_id("deny", op), false, {std::string(op)}});
    }
    for (const ExtraPermission& p : row.extra_permissions)
      g.permissions.push_back({std::string(p.identifier), p.allow, {std::string(p.operation)}});
    // The identifiers are composed again, not looked up among the permissions, so a default
    // operation missing from row.operations would name a permission that does not exist.
    for (sv op : row.default_ops) g.default_set.push_back(permission_id("allow", op));
    for (sv id : row.extra_defaults) g.default_set.emplace_back(id);
    out.push_back(std::move(g));
  }
  return out;
}

// Shell-style match over the whole text. Without flags, * also matches slashes and a leading dot.
// A pattern without wildcards, such as main, matches only that exact text.
bool glob_match(const std::string& pattern, std::string_view text) {
  // fnmatch reads C strings and stops at the first null, so without this test a label of "main", a
  // null and more text would match the pattern main.
  if (text.find('\0') != std::string_view::npos) return false;
  // The view may lack a terminating null, hence the copy into a string.
  return fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

}  // namespace

// Takes the asset table by value and moves it into the context. Fields not set here keep the
// defaults from their declarations, which leaves both HTTP deny lists empty.
AppContext build_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.product_name = std::string(identity::kProductName);
  ctx.identifier = std::string(identity::kIdentifier);
  auto version = SemVer::parse(identity::kVersion);
  // Must come before *version is read, here and again for the package information.
  if (!version) throw std::runtime_error("bad version text: " + std::string(identity::kVersion));
  ctx.version = *version;

  WindowConfig main;
  // main_window looks for this label, while the grants take their pattern from kCapabilityWindows,
  // so renaming the window means changing both constants.
  main.label = std::string(kMainWindowLabel);
  main.url = std::string(kMainWindowPage);
  main.title = std::string(identity::kWindowTitle);
  main.width = 1280;
  main.height = 800;
  main.min_width = 1024;
  main.min_height = 680;
  main.center = true;
  ctx.windows.push_back(std::move(main));

  ctx.csp = std::nullopt;
  ctx.asset_protocol_enabled = true;
  ctx.asset_protocol_scope = std::string(kAssetProtocolScope);
  // The parsed result is dropped: the call only checks the constant, and the context keeps the
  // text.
  if (!parse_url(kDevUrl)) throw std::runtime_error("bad development URL: " + std::string(kDevUrl));
  ctx.dev_url = std::string(kDevUrl);
  ctx.frontend_dist = std::string(kFrontendDist);
  ctx.page_pattern = PagePattern::Plain;

  ctx.bundle.icons = strings(kBundleIcons);
  ctx.bundle.license_file = std::string(kBundleLicenseFile);
  ctx.bundle.minimum_system_version = std::string(kBundleMinimumSystemVersion);
  // Both icons sit at the same height, 150 to the left and right of the middle: 660 / 2 = 330, and
  // 330 - 150 = 180, 330 + 150 = 480. Designated initializers have to follow the order of the
  // declaration.
  ctx.bundle.disk_image = {.window_width = 660, .window_height = 400, .app_x = 180, .app_y = 170,
                           .applications_x = 480, .applications_y = 170};

  // Filled by position. Four of the five fields are strings, so two swapped values would still
  // compile.
  ctx.package = {std::string(kPackageName), *version, std::string(kPackageAuthors),
                 std::string(kPackageDescription), std::string(kPackagePackageName)};

  ctx.catalogue = build_catalogue();
  // Also filled by position: windows, permissions and HTTP patterns are all string lists, so their
  // order here matters.
  ctx.capability = {std::string(kCapabilityIdentifier), strings(kCapabilityWindows),
                    strings(kCapabilityPermissions), strings(kHttpAllow)};
  // Copied in table order, which keeps the sorting that allows depends on. The compile-time check
  // covers the table only, so code that adds to ctx.grants has to keep the order itself.
  for (const GrantRow& row : kGrants)
    ctx.grants.push_back({std::string(row.group), std::string(row.operation),
                          std::string(kCapabilityWindows[0]), row.url_scope});

  ctx.http_allow = strings(kHttpAllow);
  // Parsed once here so that a request only has to be matched. http_scope_allows reads this parsed
  // list, so a text added to http_allow alone would have no effect.
  for (const auto& pattern : ctx.http_allow) ctx.http_allow_patterns.push_back(UrlPattern::parse(pattern));

  // Held on the heap, so the table keeps its address when the context is moved. The unique_ptr
  // also makes the context movable but not copyable.
  ctx.assets = std::make_unique<AssetTable>(std::move(assets));
  ctx.default_icon_rgba = default_icon_rgba();
  return ctx;
}

// Returns a reference into windows, valid only while the context lives and that vector is not
// reallocated. The throw is reached only if the window was removed or relabelled after the build.
const WindowConfig& AppContext::main_window() const {
  for (const auto& w : windows)
    if (w.label == kMainWindowLabel) return w;
  throw std::logic_error("the context has no main window");
}

// For "plugin:http|fetch" the prefix is cut, the bar is found at index 4 and the key is (http,
// fetch), which has a grant, so the label main is allowed. For "plugin:window|close" the search
// lands on (window, current_monitor), which is not equal, so the answer is false.
bool AppContext::allows(std::string_view window_label, std::string_view command) const {
  if (!command.starts_with(kOperationPrefix)) return true;  // application commands: not covered
  const std::string_view name = command.substr(kOperationPrefix.size());
  // Splits at the first bar. A further bar stays in the operation part, which then equals no
  // granted name.
  const std::size_t bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  using Key = std::pair<std::string_view, std::string_view>;
  // The pair holds views into command, and key makes views into the grants, so the search copies
  // no text. Pairs compare group first and operation second, the same order as in kGrants.
  const Key wanted{name.substr(0, bar), name.substr(bar + 1)};
  auto key = [](const Grant& g) { return Key{g.group, g.operation}; };
  auto it = std::lower_bound(grants.begin(), grants.end(), wanted,
                             [&](const Grant& g, const Key& k) { return key(g) < k; });
  // Walks over the whole run of equal keys, because one operation may be granted to several window
  // patterns; it is enough that one of them matches.
  for (; it != grants.end() && key(*it) == wanted; ++it)
    if (glob_match(it->window_pattern, window_label)) return true;
  return false;
}

// Deny patterns are tested first, so a match there wins over any allow pattern. Text that does not
// parse as a URL is refused, and so is a URL that matches nothing.
bool AppContext::http_scope_allows(std::string_view url) const {
  const auto parsed = parse_url(url);
  if (!parsed) return false;
  for (const auto& p : http_deny_patterns)
    if (p.matches(*parsed)) return false;
  for (const auto& p : http_allow_patterns)
    if (p.matches(*parsed)) return true;
  return false;
}

// Reads the table directly, so it needs no context. The joined names stay sorted because no group
// name is the beginning of another. A group apps beside app would break this: the bar sorts after
// letters, so "apps|" would come before "app|".
std::vector<std::string> granted_operation_names() {
  std::vector<std::string> out;
  out.reserve(std::size(kGrants));
  for (const GrantRow& row : kGrants)
    out.push_back(fmt::format("{}{}|{}", kOperationPrefix, row.group, row.operation));
  return out;
}

// The command is passed as an argument, not as part of the format, so braces in it appear
// unchanged.
std::string acl_refusal_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

// The URL appears exactly as given, not in a parsed or normalised form.
std::string http_scope_refusal_text(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}

}  // namespace qv
