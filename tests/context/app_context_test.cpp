#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "app_context.hpp"
#include "context_thread.hpp"
#include "identity.hpp"

namespace {

const qv::AppContext& context() {
  static const qv::AppContext ctx = qv::build_app_context(qv::embedded_asset_table());
  return ctx;
}

}  // namespace

TEST(ContextConfig, IdentityAndSources) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.product_name, "qovra-vantle");
  EXPECT_EQ(ctx.identifier, qv::identity::kIdentifier);
  EXPECT_EQ(ctx.version.text(), "1.3.8");
  EXPECT_EQ(ctx.dev_url, "http://localhost:1420/");
  EXPECT_EQ(ctx.frontend_dist, "../dist");
  EXPECT_FALSE(ctx.csp.has_value());
  EXPECT_TRUE(ctx.asset_protocol_enabled);
  EXPECT_EQ(ctx.asset_protocol_scope, "**");
  EXPECT_EQ(ctx.page_pattern, qv::PagePattern::Plain);
  ASSERT_TRUE(ctx.assets);
  EXPECT_TRUE(ctx.assets->get("/index.html"));
}

TEST(ContextConfig, MainWindowSettings) {
  const auto& ctx = context();
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "qovra工具平台");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 680);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  const std::pair<const char*, bool> flags[] = {
      {"create", w.create},           {"center", w.center},
      {"resizable", w.resizable},     {"maximizable", w.maximizable},
      {"minimizable", w.minimizable}, {"closable", w.closable},
      {"decorations", w.decorations}, {"shadow", w.shadow},
      {"visible", w.visible},         {"focus", w.focus},
      {"focusable", w.focusable},     {"drag_drop_enabled", w.drag_drop_enabled},
      {"link_preview", w.link_preview}, {"javascript", w.javascript},
      {"!fullscreen", !w.fullscreen}, {"!maximized", !w.maximized},
      {"!transparent", !w.transparent}, {"!always_on_top", !w.always_on_top},
      {"!always_on_bottom", !w.always_on_bottom},
      {"!visible_on_all_workspaces", !w.visible_on_all_workspaces},
      {"!skip_taskbar", !w.skip_taskbar}, {"!content_protected", !w.content_protected},
      {"!zoom_hotkeys", !w.zoom_hotkeys}, {"!incognito", !w.incognito},
      {"!browser_extensions", !w.browser_extensions}, {"!hidden_title", !w.hidden_title},
      {"!use_https_scheme", !w.use_https_scheme},
  };
  for (const auto& [name, ok] : flags) EXPECT_TRUE(ok) << name;
  EXPECT_EQ(w.title_bar_style, "visible");
  EXPECT_FALSE(w.theme || w.background_color || w.user_agent || w.proxy_url || w.data_directory ||
               w.parent || w.window_class_name || w.tab_group || w.devtools);
}

TEST(ContextConfig, BundleAndPackage) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns",
                                                         "icons/icon.ico"}));
  EXPECT_EQ(ctx.bundle.license_file, "dmg/license-zh.rtf");
  EXPECT_EQ(ctx.bundle.minimum_system_version, "10.13");
  const auto& d = ctx.bundle.disk_image;
  EXPECT_EQ(std::vector<double>({d.window_width, d.window_height, d.app_x, d.app_y, d.applications_x,
                                 d.applications_y}),
            std::vector<double>({660, 400, 180, 170, 480, 170}));
  EXPECT_EQ(ctx.package.name, "qovra-vantle");
  EXPECT_EQ(ctx.package.authors, "qovra");
  EXPECT_EQ(ctx.package.description, "Vantle 桌面客户端");
  EXPECT_EQ(ctx.package.package_name, "vantle-desktop");
  const qv::SemVer expected{1, 3, 8, "", ""};
  EXPECT_EQ(ctx.package.version, expected);
  EXPECT_EQ(ctx.package.version.compare(*qv::SemVer::parse("1.3.8")), 0);
  EXPECT_LT(ctx.package.version, *qv::SemVer::parse("1.3.9"));
  EXPECT_GT(ctx.package.version, *qv::SemVer::parse("1.3.8-rc.1"));
  EXPECT_EQ(ctx.version, ctx.package.version);
}

TEST(ContextConfig, DefaultIconIs32x32Rgba) {
  const auto& icon = context().default_icon_rgba;
  ASSERT_EQ(icon.size(), 4096u);
  auto alpha = [&](int x, int y) { return icon[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);     // transparent corner
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 3), 255);  // body
  EXPECT_EQ(alpha(16, 16), 255);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < icon.size(); i += 4)
    colours.insert(icon[i] << 24 | icon[i + 1] << 16 | icon[i + 2] << 8 | icon[i + 3]);
  EXPECT_GT(colours.size(), 3u);  // not a flat square
}

TEST(ContextSemVer, Parse) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t major = 0, minor = 0, patch = 0;
    const char* pre = "";
    const char* build = "";
  } cases[] = {
      {"1.3.8", true, 1, 3, 8, "", ""},
      {"0.0.0", true, 0, 0, 0, "", ""},
      {"10.20.30", true, 10, 20, 30, "", ""},
      {"1.0.0-alpha.1", true, 1, 0, 0, "alpha.1", ""},
      {"1.0.0-0.3.7", true, 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x-y-z.--", true, 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0+20130313144700", true, 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", true, 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0+001", true, 1, 0, 0, "", "001"},
      {"18446744073709551615.0.0", true, 18446744073709551615ull, 0, 0, "", ""},
      {"18446744073709551616.0.0", false},
      {"1.3", false},
      {"1.3.8.1", false},
      {"01.3.8", false},
      {"1.3.08", false},
      {"1.3.8-", false},
      {"1.3.8+", false},
      {"1.3.8-01", false},
      {"1.3.8-a..b", false},
      {"1.3.8-a_b", false},
      {"v1.3.8", false},
      {" 1.3.8", false},
      {"1.-3.8", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = qv::SemVer::parse(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(ContextSemVer, PrecedenceOrder) {
  // Ascending precedence.
  const char* order[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",            "1.2.0",         "1.3.8",            "1.10.0",
                         "2.0.0"};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    for (std::size_t j = 0; j < std::size(order); ++j) {
      const auto a = *qv::SemVer::parse(order[i]), b = *qv::SemVer::parse(order[j]);
      const int c = a.compare(b);
      EXPECT_EQ(c < 0, i < j) << order[i] << " vs " << order[j];
      EXPECT_EQ(c == 0, i == j) << order[i] << " vs " << order[j];
      EXPECT_EQ(a < b, i < j) << order[i] << " vs " << order[j];
    }
  }
  // Build metadata does not take part in precedence.
  EXPECT_EQ(qv::SemVer::parse("1.3.8+a")->compare(*qv::SemVer::parse("1.3.8+b")), 0);
  EXPECT_NE(*qv::SemVer::parse("1.3.8+a"), *qv::SemVer::parse("1.3.8+b"));
}

TEST(ContextGrants, CountsPerGroupAndOrder) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.grants.size(), 103u);
  std::map<std::string, int> per_group;
  for (const auto& g : ctx.grants) {
    ++per_group[g.group];
    EXPECT_EQ(g.window_pattern, "main");
    EXPECT_EQ(g.has_url_scope, g.group == "http") << g.operation;
  }
  const std::map<std::string, int> expected = {
      {"app", 8},   {"autostart", 3}, {"dialog", 3}, {"event", 4},     {"http", 5},     {"image", 5},
      {"menu", 22}, {"path", 8},      {"resources", 1}, {"tray", 12},  {"webview", 4},  {"window", 28}};
  EXPECT_EQ(per_group, expected);
  EXPECT_TRUE(std::is_sorted(ctx.grants.begin(), ctx.grants.end(), [](const auto& a, const auto& b) {
    return std::tie(a.group, a.operation) < std::tie(b.group, b.operation);
  }));
  const auto names = qv::granted_operation_names();
  ASSERT_EQ(names.size(), 103u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 103u);
  for (const auto& g : ctx.grants)
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "plugin:" + g.group + "|" + g.operation));
}

TEST(ContextGrants, AllowedAndRefusedCalls) {
  const auto& ctx = context();
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", "plugin:app|version", true},
      {"main", "plugin:autostart|enable", true},
      {"main", "plugin:autostart|disable", true},
      {"main", "plugin:autostart|is_enabled", true},
      {"main", "plugin:dialog|open", true},
      {"main", "plugin:dialog|message", true},
      {"main", "plugin:http|fetch", true},
      {"main", "plugin:http|fetch_read_body", true},
      {"main", "plugin:event|listen", true},
      {"main", "plugin:path|resolve_directory", true},
      {"main", "plugin:window|inner_size", true},
      {"main", "plugin:window|toggle_maximize", true},
      {"main", "plugin:webview|toggle_developer_tools", true},
      {"main", "plugin:window|set_title", false},
      {"main", "plugin:window|close", false},
      {"main", "plugin:window|create", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:webview|create_webview_window", false},
      {"main", "plugin:dialog|ask", false},  // ask maps onto message; there is no ask operation
      {"main", "plugin:shell|open", false},
      {"main", "plugin:fs|read_file", false},
      {"main", "plugin:app", false},
      {"main", "plugin:|version", false},
      {"main", "plugin:app|", false},
      {"main", "plugin:app|version|x", false},
      {"main", "plugin:APP|version", false},
      {"other", "plugin:app|version", false},
      {"other", "plugin:autostart|enable", false},
      {"other", "plugin:dialog|open", false},
      {"other", "plugin:http|fetch", false},
      {"main2", "plugin:app|version", false},
      {"", "plugin:app|version", false},
      {"Main", "plugin:app|version", false},
      // The application's own commands are not covered by the access rules.
      {"main", "media_list", true},
      {"other", "platform_publish", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ctx.allows(c.window, c.command), c.allowed) << c.window << " " << c.command;
  EXPECT_FALSE(ctx.allows(std::string_view("main\0x", 6), "plugin:app|version"));
  for (const auto& name : qv::granted_operation_names()) EXPECT_TRUE(ctx.allows("main", name)) << name;
}

TEST(ContextGrants, RefusalTexts) {
  EXPECT_EQ(qv::acl_refusal_text("plugin:window|set_title"),
            "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(qv::http_scope_refusal_text("ftp://x/"), "url not allowed on the configured scope: ftp://x/");
}

// The resolved grants are what the capability yields when applied to the catalogue.
TEST(ContextGrants, CapabilityResolvesToTheGrants) {
  const auto& ctx = context();
  std::vector<std::string> order;
  for (const auto& g : ctx.catalogue) order.push_back(g.name);
  EXPECT_EQ(order, (std::vector<std::string>{"autostart", "core", "app", "event", "image", "menu", "path",
                                             "resources", "tray", "webview", "window", "dialog", "http"}));

  std::map<std::string, const qv::PermissionGroup*> groups;
  for (const auto& g : ctx.catalogue) {
    groups[g.name] = &g;
    EXPECT_TRUE(std::is_sorted(g.operations.begin(), g.operations.end())) << g.name;
    for (const auto& op : g.operations) {  // allow-X and deny-X for every operation
      std::string id = op;
      std::replace(id.begin(), id.end(), '_', '-');
      auto count = [&](bool allow) {
        const std::string want = (allow ? "allow-" : "deny-") + id;
        return std::count_if(g.permissions.begin(), g.permissions.end(), [&](const auto& p) {
          return p.allow == allow && p.identifier == want && p.operations == std::vector<std::string>{op};
        });
      };
      const auto allow = count(true), deny = count(false);
      EXPECT_EQ(allow, 1) << g.name << " " << op;
      EXPECT_EQ(deny, 1) << g.name << " " << op;
    }
  }

  std::set<std::pair<std::string, std::string>> resolved;
  std::function<void(const std::string&)> apply = [&](const std::string& ref) {
    const std::size_t colon = ref.find(':');
    ASSERT_NE(colon, std::string::npos) << ref;
    const auto* g = groups.at(ref.substr(0, colon));
    ASSERT_EQ(ref.substr(colon + 1), "default");
    for (const auto& entry : g->default_set) {
      if (entry.find(':') != std::string::npos) {
        apply(entry);
        continue;
      }
      auto p = std::find_if(g->permissions.begin(), g->permissions.end(),
                            [&](const auto& p) { return p.identifier == entry; });
      ASSERT_NE(p, g->permissions.end()) << entry;
      ASSERT_TRUE(p->allow);
      for (const auto& op : p->operations) resolved.emplace(g->name, op);
    }
  };
  EXPECT_EQ(ctx.capability.windows, std::vector<std::string>{"main"});
  for (const auto& ref : ctx.capability.permissions) apply(ref);

  std::set<std::pair<std::string, std::string>> granted;
  for (const auto& g : ctx.grants) granted.emplace(g.group, g.operation);
  EXPECT_EQ(resolved, granted);
  EXPECT_EQ(ctx.capability.http_allow, ctx.http_allow);
}

TEST(ContextHttpScope, PatternsInOrder) {
  EXPECT_EQ(context().http_allow, (std::vector<std::string>{"http://localhost:*/*", "http://127.0.0.1:*/*",
                                                            "http://*:*/*", "http://*/*", "https://*/*"}));
  EXPECT_TRUE(context().http_deny.empty());
}

TEST(ContextHttpScope, UrlCases) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.com/v1/jobs?id=3#x", true},
      {"https://example.com", true},
      {"https://example.com/", true},
      {"https://example.com:443/path", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"https://user:secret@example.com/", true},
      {"https://example.com:8443/", false},
      {"https://example.com:80/", false},
      {"https://127.0.0.1:8443/", false},
      {"https://localhost:1420/", false},
      {"http://example.com/", true},
      {"http://example.com:8080/a/b?c=d", true},
      {"http://localhost:1420/", true},
      {"http://localhost/", true},
      {"http://127.0.0.1:65535/x", true},
      {"http://[::1]:9000/", true},
      {"http://[::1]/", true},
      {"http://10.0.0.1:1/", true},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"ws://localhost:1420/", false},
      {"wss://example.com/", false},
      {"data:text/plain,hi", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"example.com/path", false},
      {"//example.com/", false},
      {"/relative/path", false},
      {"", false},
      {"https://", false},
      {"http://example.com:99999/", false},
      {"http://exa mple.com/", false},
      {"http://[::1/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(context().http_scope_allows(c.url), c.allowed) << c.url;
  EXPECT_FALSE(context().http_scope_allows(std::string_view("https://a.com/\0", 15)));
}

TEST(ContextHttpScope, PatternParsing) {
  const auto p = qv::UrlPattern::parse("http://[::1]:8080/api/*");
  EXPECT_EQ(p.scheme, "http");
  EXPECT_EQ(p.host, "[::1]");
  EXPECT_EQ(p.port, "8080");
  EXPECT_EQ(p.path, "/api/*");
  EXPECT_TRUE(p.matches(*qv::parse_url("http://[::1]:8080/api/x")));
  EXPECT_FALSE(p.matches(*qv::parse_url("http://[::1]:8080/other")));
  EXPECT_FALSE(p.matches(*qv::parse_url("http://[::1]/api/x")));
  const auto localhost = qv::UrlPattern::parse("http://localhost:*/*");
  EXPECT_FALSE(localhost.matches(*qv::parse_url("http://localhost.evil.com:1/")));
  EXPECT_FALSE(localhost.matches(*qv::parse_url("http://evil.com/localhost:1/")));
  EXPECT_FALSE(localhost.matches(*qv::parse_url("http://localhost:1@evil.com/")));
  for (const char* bad : {"", "http//x/*", "http://", "http://x", "http://:1/*", "http://x:/*",
                          "http://x:ab/*", "http://u@x/*", "1http://x/*", "http://[::1/*"})
    EXPECT_THROW(qv::UrlPattern::parse(bad), std::invalid_argument) << bad;
}

TEST(ContextThread, BuildsOnItsOwnThread) {
  std::string error;
  auto ctx = qv::build_app_context_on_thread(qv::embedded_asset_table(), &error);
  ASSERT_TRUE(ctx) << error;
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(ctx->grants.size(), 103u);
  ASSERT_TRUE(ctx->assets);
  EXPECT_TRUE(ctx->assets->serve("/"));
  EXPECT_EQ(qv::kContextThreadStackSize, 8u * 1024 * 1024);
}
