// The shell's built-in operations that the access rules grant to the interface.
#include <algorithm>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "args.hpp"
#include "autostart.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "gtk_shell.hpp"
#include "identity.hpp"
#include "path_ops.hpp"

namespace qv::gtk {

namespace {

// Answers the built-in requests of a page by looking up "group|operation" in two tables.
// handle_service cuts the prefix off the command, wraps the request in a Call and tries the
// synchronous table first: its handlers return a value, which is then resolved. Handlers of the
// asynchronous table get the resolver and answer through it themselves. An exception that leaves a
// handler becomes a rejection with its text, which is how argument checks report failure. A Call
// mostly borrows references that live as long as handle_service runs, so work that outlasts it
// must hold its own copy of the resolver.
struct Call {
  GtkShell& shell;
  const std::string& label;  // the calling window
  const std::string& op;     // operation name, for argument errors
  const Json& args;
  std::shared_ptr<Resolver> resolver;

  ArgReader reader() const { return ArgReader(op, args); }
  std::string text(const char* key) const { return reader().text(key); }
  std::optional<std::string> optional_text(const char* key) const { return reader().optional_text(key); }

  // Reads a resource id. A null counts as missing, and a value that is not an unsigned integer is
  // refused instead of converted: 7 passes, while -7, 7.0 and "7" fail with the type that was
  // found.
  std::uint64_t rid(const char* key = "rid") const {
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
      fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, op, op, key));
    if (!it->is_number_unsigned())
      fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected u64", key, op,
                       describe_found(*it)));
    return it->get<std::uint64_t>();
  }

  // The window an operation is about: its `label` argument, else the caller.
  Window& target() const {
    // A `label` that is missing or not a string falls back to the calling window, but a text
    // naming no window fails. Callers thus get a usable reference and need no null check.
    std::string which = label;
    if (auto it = args.find("label"); it != args.end() && it->is_string()) which = it->get<std::string>();
    Window* w = shell.window(which);
    if (w == nullptr) fail("window not found");
    return *w;
  }
};

using Sync = std::function<Json(const Call&)>;
using Async = std::function<void(const Call&)>;  // answers through c.resolver itself

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json pos_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// GDK measures in application pixels, while the page is given device pixels, so sizes and
// positions are multiplied by the monitor's scale: 1920x1080 at scale 2 is reported as 3840x2160.
// No monitor gives a JSON null.
Json monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", size_json(geo.width * scale, geo.height * scale)},
              {"position", pos_json(geo.x * scale, geo.y * scale)},
              {"workArea",
               {{"position", pos_json(work.x * scale, work.y * scale)},
                {"size", size_json(work.width * scale, work.height * scale)}}},
              {"scaleFactor", scale}};
}

// A window that is not realized yet has no GdkWindow. Its state reads as 0, so the queries that
// test a flag answer false.
GdkWindowState window_state(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  return gw != nullptr ? gdk_window_get_state(gw) : GdkWindowState(0);
}

// GTK's scale factor is a whole number, so the products below stay exact integers.
int scale_of(Window& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }

// Built on the first call and kept for the life of the process. Handlers capture nothing and reach
// the shell through the Call, so the static table holds no pointer to any one shell. They report
// failure by throwing, not through the resolver, because handle_service answers for them.
const std::unordered_map<std::string, Sync>& sync_ops() {
  static const std::unordered_map<std::string, Sync> ops = {
      // app
      {"app|version", [](const Call&) -> Json { return std::string(identity::kVersion); }},
      {"app|name", [](const Call& c) -> Json { return c.shell.context().product_name; }},
      {"app|identifier", [](const Call& c) -> Json { return c.shell.context().identifier; }},
      {"app|shell_version",
       [](const Call&) -> Json {
         // These functions report the WebKitGTK library loaded at run time, which can differ from
         // the headers used to build.
         return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                            webkit_get_micro_version());
       }},
      {"app|bundle_type", [](const Call&) -> Json { return nullptr; }},
      {"app|supports_multiple_windows", [](const Call&) -> Json { return true; }},
      {"app|register_listener",
       [](const Call&) -> Json {
         // Ids start at 1 and are unique within this operation; event|listen has a counter of its
         // own, so both can hand out the same number.
         static std::uint64_t next = 1;
         return next++;
       }},
      {"app|remove_listener", [](const Call&) -> Json { return nullptr; }},

      // start at login
      {"autostart|enable", [](const Call&) -> Json { autostart::enable(); return nullptr; }},
      {"autostart|disable", [](const Call&) -> Json { autostart::disable(); return nullptr; }},
      {"autostart|is_enabled", [](const Call&) -> Json { return autostart::is_enabled(); }},

      // events
      {"event|listen",
       [](const Call& c) -> Json {
         // The returned text is dropped; the call is there for the argument check.
         c.text("event");
         // The id is handed out but not recorded, so unlisten has no entry to remove.
         static std::uint64_t next = 1;
         return next++;
       }},
      {"event|unlisten", [](const Call& c) -> Json { c.text("event"); return nullptr; }},
      {"event|emit",
       [](const Call& c) -> Json {
         std::string name = c.text("event");
         // A missing payload is sent as null. The contains test must come first, because indexing
         // a const JSON object by an absent key is undefined.
         Json payload = c.args.contains("payload") ? c.args["payload"] : Json(nullptr);
         c.shell.emit(name, payload);
         return nullptr;
       }},
      {"event|emit_to",
       [](const Call& c) -> Json {
         std::string name = c.text("event");
         Json payload = c.args.contains("payload") ? c.args["payload"] : Json(nullptr);
         // Accepts a plain label such as "main" or an object such as {"label": "main"}. Any other
         // shape leaves the target empty and is refused below, as is an empty label.
         std::string target;
         if (auto it = c.args.find("target"); it != c.args.end()) {
           if (it->is_string()) target = it->get<std::string>();
           else if (it->is_object() && it->contains("label") && (*it)["label"].is_string())
             target = (*it)["label"].get<std::string>();
         }
         if (target.empty()) fail("invalid args `target` for command `emit_to`: expected a window label");
         c.shell.emit_to(target, name, payload);
         return nullptr;
       }},

      // paths
      {"path|resolve_directory",
       [](const Call& c) -> Json {
         std::string dir = c.text("directory");
         if (dir == "appData") return path_text(app_data_dir());
         // weakly_canonical resolves links and dots in the part of the path that exists and does
         // not fail when the rest is missing.
         if (dir == "resource") return path_text(fs::weakly_canonical(resource_dir()));
         if (dir == "download") {
           fs::path d = user_dir(UserDir::Download);
           // An empty path means that no download folder is known; it is reported as an error so
           // that the page does not build paths on an empty text.
           if (d.empty()) fail("unknown path");
           return path_text(d);
         }
         fail(fmt::format("unknown directory: {}", dir));
       }},
      {"path|join", [](const Call& c) -> Json { return path_ops::join(c.reader().text_list("paths")); }},
      {"path|resolve", [](const Call& c) -> Json { return path_ops::resolve(c.reader().text_list("paths")); }},
      {"path|normalize", [](const Call& c) -> Json { return path_ops::normalize(c.text("path")); }},
      {"path|basename",
       [](const Call& c) -> Json {
         std::string p = c.text("path");
         // `ext` is optional; without it an empty suffix is passed on.
         return path_ops::basename(p, c.optional_text("ext").value_or(""));
       }},
      {"path|dirname", [](const Call& c) -> Json { return path_ops::dirname(c.text("path")); }},
      {"path|extname", [](const Call& c) -> Json { return path_ops::extname(c.text("path")); }},
      {"path|is_absolute", [](const Call& c) -> Json { return path_ops::is_absolute(c.text("path")); }},

      // resources held for the page (the HTTP requests keep their own table)
      {"resources|close", [](const Call&) -> Json { return nullptr; }},

      // window queries
      {"window|list_all_windows",
       [](const Call& c) -> Json {
         Json out = Json::array();
         for (Window* w : c.shell.windows()) out.push_back(w->label);
         return out;
       }},
      {"window|title",
       [](const Call& c) -> Json {
         const char* t = gtk_window_get_title(c.target().window);
         // GTK returns null for a window without a title, and the page gets an empty text instead.
         return t ? t : "";
       }},
      {"window|is_visible",
       [](const Call& c) -> Json { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(c.target().window))); }},
      {"window|is_minimized",
       [](const Call& c) -> Json { return (window_state(c.target()) & GDK_WINDOW_STATE_ICONIFIED) != 0; }},
      {"window|is_maximized",
       [](const Call& c) -> Json { return static_cast<bool>(gtk_window_is_maximized(c.target().window)); }},
      {"window|is_fullscreen",
       [](const Call& c) -> Json { return (window_state(c.target()) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }},
      {"window|is_always_on_top",
       [](const Call& c) -> Json { return (window_state(c.target()) & GDK_WINDOW_STATE_ABOVE) != 0; }},
      {"window|is_focused",
       [](const Call& c) -> Json { return static_cast<bool>(gtk_window_is_active(c.target().window)); }},
      {"window|is_decorated",
       [](const Call& c) -> Json { return static_cast<bool>(gtk_window_get_decorated(c.target().window)); }},
      {"window|is_resizable",
       [](const Call& c) -> Json { return static_cast<bool>(gtk_window_get_resizable(c.target().window)); }},
      {"window|is_maximizable",
       [](const Call& c) -> Json { return static_cast<bool>(gtk_window_get_resizable(c.target().window)); }},
      {"window|is_minimizable", [](const Call& c) -> Json { c.target(); return true; }},
      {"window|is_closable",
       [](const Call& c) -> Json { return static_cast<bool>(gtk_window_get_deletable(c.target().window)); }},
      {"window|is_enabled",
       [](const Call& c) -> Json { return static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(c.target().window))); }},
      {"window|scale_factor", [](const Call& c) -> Json { return scale_of(c.target()); }},
      {"window|inner_size",
       [](const Call& c) -> Json {
         Window& w = c.target();
         int width = 0, height = 0;
         // The size without the window manager's decorations, in application pixels: 800x600 at
         // scale 2 is answered as 1600x1200.
         gtk_window_get_size(w.window, &width, &height);
         return size_json(width * scale_of(w), height * scale_of(w));
       }},
      {"window|outer_size",
       [](const Call& c) -> Json {
         Window& w = c.target();
         int width = 0, height = 0;
         gtk_window_get_size(w.window, &width, &height);
         // The frame extents include the decorations but need a realized window. Until then the
         // size read above stands in, so the answer is the inner size, not zero.
         if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window))) {
           GdkRectangle r{};
           gdk_window_get_frame_extents(gw, &r);
           width = r.width, height = r.height;
         }
         return size_json(width * scale_of(w), height * scale_of(w));
       }},
      {"window|inner_position",
       [](const Call& c) -> Json {
         Window& w = c.target();
         int x = 0, y = 0;
         // Without a GdkWindow the position stays 0,0.
         if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window))) gdk_window_get_origin(gw, &x, &y);
         return pos_json(x * scale_of(w), y * scale_of(w));
       }},
      {"window|outer_position",
       [](const Call& c) -> Json {
         Window& w = c.target();
         int x = 0, y = 0;
         gtk_window_get_position(w.window, &x, &y);
         return pos_json(x * scale_of(w), y * scale_of(w));
       }},
      {"window|theme",
       [](const Call& c) -> Json {
         // The theme is a setting of the whole desktop; the window is looked up just so that an
         // unknown label fails.
         c.target();
         gboolean dark = FALSE;
         gchar* theme = nullptr;
         // The null ends the property list. The theme name comes back as a copy, which is freed
         // below.
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
                      nullptr);
         // Either sign is enough: "Adwaita-dark" counts as dark even when the preference is off.
         // The suffix test is case-sensitive, and a missing theme name leaves the decision to the
         // preference.
         bool is_dark = dark || (theme != nullptr && g_str_has_suffix(theme, "-dark"));
         g_free(theme);
         return is_dark ? "dark" : "light";
       }},
      {"window|current_monitor",
       [](const Call& c) -> Json {
         Window& w = c.target();
         GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
         GdkDisplay* d = gdk_display_get_default();
         // A window that is not realized is on no monitor yet, so the first one is taken. If that
         // is missing too, monitor_json turns it into null.
         return monitor_json(gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_monitor(d, 0));
       }},
      {"window|primary_monitor",
       [](const Call& c) -> Json {
         GdkDisplay* d = gdk_display_get_default();
         GdkMonitor* m = gdk_display_get_primary_monitor(d);
         // A display may name no primary monitor; the first one then takes its place.
         return monitor_json(m ? m : gdk_display_get_monitor(d, 0));
       }},
      {"window|available_monitors",
       [](const Call& c) -> Json {
         GdkDisplay* d = gdk_display_get_default();
         Json out = Json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
         return out;
       }},
      {"window|monitor_from_point",
       [](const Call& c) -> Json {
         // Takes any JSON number and throws for anything else, before GDK is asked. Fractions are
         // cut off by the cast below, so 10.9 becomes 10.
         auto num = [&](const char* k) {
           auto it = c.args.find(k);
           if (it == c.args.end() || !it->is_number())
             fail(fmt::format("invalid args `{}` for command `monitor_from_point`: expected a number", k));
           return it->get<double>();
         };
         GdkDisplay* d = gdk_display_get_default();
         return monitor_json(gdk_display_get_monitor_at_point(d, static_cast<int>(num("x")), static_cast<int>(num("y"))));
       }},
      {"window|cursor_position",
       [](const Call&) -> Json {
         GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
         // A display without a seat or pointer gives 0,0 rather than an error.
         GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
         int x = 0, y = 0;
         if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
         return pos_json(x, y);
       }},
      {"window|toggle_maximize",
       [](const Call& c) -> Json {
         Window& w = c.target();
         // Both calls just ask the window manager and return at once, so is_maximized may still
         // give the old state right after this answer.
         if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
         else gtk_window_maximize(w.window);
         return nullptr;
       }},
      {"window|activity_name", [](const Call&) -> Json { fail("this operation is not available on this platform"); }},
      {"window|scene_identifier", [](const Call&) -> Json { fail("this operation is not available on this platform"); }},

      // webview queries
      {"webview|list_all_webviews",
       [](const Call& c) -> Json {
         Json out = Json::array();
         // Each window holds one web view, so the window's label serves for both.
         for (Window* w : c.shell.windows()) out.push_back(Json{{"label", w->label}, {"windowLabel", w->label}});
         return out;
       }},
      {"webview|webview_position",
       [](const Call& c) -> Json {
         Window& w = c.target();
         // The allocation is relative to the view's surroundings inside the window, not to the
         // screen.
         GtkAllocation a{};
         gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
         return pos_json(a.x * scale_of(w), a.y * scale_of(w));
       }},
      {"webview|webview_size",
       [](const Call& c) -> Json {
         Window& w = c.target();
         GtkAllocation a{};
         gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
         return size_json(a.width * scale_of(w), a.height * scale_of(w));
       }},
      // Developer tools are off in this build: the toggle does nothing.
      {"webview|toggle_developer_tools", [](const Call& c) -> Json { c.target(); return nullptr; }},

      // HTTP: starting and cancelling
      {"http|fetch", [](const Call& c) -> Json { return c.shell.http().fetch(c.args); }},
      {"http|fetch_cancel", [](const Call& c) -> Json { c.shell.http().cancel(c.rid()); return nullptr; }},
      {"http|fetch_cancel_body", [](const Call& c) -> Json { c.shell.http().cancel_body(c.rid()); return nullptr; }},
  };
  return ops;
}

// Operations whose answer may come after the handler has returned. A handler passes the shared
// resolver on, which keeps it alive until then; the Call itself must not be kept. Throwing is for
// failures before the resolver is handed over.
const std::unordered_map<std::string, Async>& async_ops() {
  static const std::unordered_map<std::string, Async> ops = {
      {"http|fetch_send", [](const Call& c) { c.shell.http().send(c.rid(), c.resolver); }},
      {"http|fetch_read_body", [](const Call& c) { c.shell.http().read_body(c.rid(), c.resolver); }},
      {"dialog|message",
       [](const Call& c) {
         // The calling window is looked up directly, not through target(), so a `label` argument
         // has no effect here. If the window is gone, the dialog gets a null parent and the
         // request does not fail.
         Window* w = c.shell.window(c.label);
         dialog_message(w ? w->window : nullptr, c.args, c.resolver);
       }},
      {"dialog|open",
       [](const Call& c) {
         Window* w = c.shell.window(c.label);
         dialog_open(w ? w->window : nullptr, c.args, c.resolver);
       }},
      {"dialog|save",
       [](const Call& c) {
         Window* w = c.shell.window(c.label);
         dialog_save(w ? w->window : nullptr, c.args, c.resolver);
       }},
  };
  return ops;
}

}  // namespace

bool handle_service(GtkShell& shell, const std::string& label, Invocation& inv) {
  // The caller must pass only commands that start with "plugin:", since the prefix is cut off by
  // length without being compared. "plugin:window|title" gives the name "window|title" and the
  // operation "title".
  const std::string name = inv.cmd.substr(std::string_view("plugin:").size());
  const size_t bar = name.find('|');
  // Without a bar the whole name serves as the operation, so error texts still have something to
  // show.
  const std::string op = bar == std::string::npos ? name : name.substr(bar + 1);
  Call call{shell, label, op, inv.args, inv.resolver};
  if (auto it = sync_ops().find(name); it != sync_ops().end()) {
    try {
      // The handler runs to its end before resolve is called, so one that throws has not been
      // answered yet and the rejection is its first answer.
      inv.resolver->resolve(it->second(call));
    } catch (const std::exception& e) {
      inv.resolver->reject(e.what());
    }
    return true;
  }
  if (auto it = async_ops().find(name); it != async_ops().end()) {
    // Covers just what is thrown while the operation is being started, such as a bad `rid`. Later
    // failures must go through the resolver the handler passed on.
    try {
      it->second(call);
    } catch (const std::exception& e) {
      inv.resolver->reject(e.what());
    }
    return true;
  }
  // The resolver has not been used at this point, so the caller can still answer the request with
  // it.
  return false;
}

}  // namespace qv::gtk
