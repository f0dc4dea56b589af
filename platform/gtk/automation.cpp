// Automation: the WebDriver session's web view and the harness hooks (only with --automation).
#include <unistd.h>

#include <algorithm>

#include "identity.hpp"
#include "shell_internal.hpp"

namespace qv::gtk {

// The session is given the main window's own view rather than a new one. The windows are created
// first so that the lookup can find it; without a main window the answer is null.
WebKitWebView* ShellCallbacks::on_automation_view(WebKitAutomationSession*, gpointer) {
  shell->create_windows();
  Window* w = shell->window(kMainWindow);
  return w != nullptr ? w->view : nullptr;
}

void ShellCallbacks::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(identity::kProductName).c_str());
  webkit_application_info_set_version(info, 1, 3, 8);
  webkit_automation_session_set_application_info(session, info);
  // The session holds its own reference, so the one from the constructor is given back.
  webkit_application_info_unref(info);
  // Without this handler the session would get no view to drive.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

namespace {

// Lists a menu in display order and calls itself for submenus. A separator carries only its kind.
// For other items the kind is tested as check item first, so a check item with a submenu is
// "check" but still lists its children. An item without a "qv-id" gets an empty id.
Json menu_json(GtkMenuShell* menu) {
  Json out = Json::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    Json e = Json::object();
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-id"));
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      e["kind"] = "separator";
    } else {
      GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
      e["kind"] = GTK_IS_CHECK_MENU_ITEM(item) ? "check" : sub != nullptr ? "submenu" : "item";
      e["id"] = id ? id : "";
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      e["text"] = text ? text : "";
      e["enabled"] = static_cast<bool>(gtk_widget_get_sensitive(item));
      if (GTK_IS_CHECK_MENU_ITEM(item))
        e["checked"] = static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
      if (sub != nullptr) e["children"] = menu_json(GTK_MENU_SHELL(sub));
    }
    out.push_back(std::move(e));
  }
  // The list belongs to the caller, the widgets in it do not, so only the list is freed.
  g_list_free(children);
  return out;
}

// Searches depth first and stops at the first hit. An item's own id is tested before its submenu
// is entered, so a parent wins over a child with the same id.
GtkWidget* find_menu_item(GtkMenuShell* menu, std::string_view id) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-id"));
    if (item_id != nullptr && id == item_id) found = item;
    else if (GTK_IS_MENU_ITEM(item) && gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) != nullptr)
      found = find_menu_item(GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))), id);
  }
  g_list_free(children);
  return found;
}

// Keeps the last visible dialog of GTK's toplevel list, which is why the loop runs on after a hit.
// Null when none is visible.
GtkWidget* newest_dialog() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(tops);
  return found;
}

// Walks the same list with the same filter as newest_dialog, so the last element describes the
// dialog that respond_to_dialog would answer at that moment.
Json open_dialogs_json() {
  Json out = Json::array();
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (!GTK_IS_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    Json d = Json::object();
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    d["title"] = title ? title : "";
    if (GTK_IS_MESSAGE_DIALOG(l->data)) {
      gchar *primary = nullptr, *secondary = nullptr;
      // g_object_get hands out copies of string properties, which must be freed here.
      g_object_get(l->data, "text", &primary, "secondary-text", &secondary, nullptr);
      d["kind"] = "message";
      d["text"] = primary ? primary : "";
      d["secondary"] = secondary ? secondary : "";
      g_free(primary);
      g_free(secondary);
    } else if (GTK_IS_FILE_CHOOSER(l->data)) {
      GtkFileChooserAction a = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(l->data));
      // Any action other than save and select-folder is reported as "open".
      d["kind"] = a == GTK_FILE_CHOOSER_ACTION_SAVE ? "save" : a == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder" : "open";
      d["multiple"] = static_cast<bool>(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(l->data)));
      gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(l->data));
      d["folder"] = folder ? folder : "";
      g_free(folder);
    } else {
      d["kind"] = "dialog";
    }
    out.push_back(std::move(d));
  }
  g_list_free(tops);
  return out;
}

// A file chooser selects a file of a folder it has not listed yet only once the listing is in. The
// answer waits (on the event loop, bounded) until the chooser holds the file, so it accepts that file
// and not the start folder.
struct PendingAnswer {
  // An own reference, so the pointer stays valid if the dialog is destroyed during the wait.
  GtkWidget* dialog;
  std::string path;
  gint id;
  // Goes down by one on each call that does not find the wanted file; at zero the answer is sent
  // anyway.
  int ticks_left;
};

// Timer callback that ends the wait in one of three cases: the chooser holds the file, the ticks
// have run out, or the dialog is no longer visible. In the last case no response is sent, since
// the dialog has already been dealt with.
gboolean answer_when_selected(gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(pending->dialog));
  // Compared as text, so the path has to be spelled the way the chooser reports it; otherwise the
  // wait runs to its limit.
  const bool holds = chosen != nullptr && pending->path == chosen;
  g_free(chosen);
  if (!holds && --pending->ticks_left > 0 && gtk_widget_get_visible(pending->dialog)) return G_SOURCE_CONTINUE;
  if (gtk_widget_get_visible(pending->dialog)) gtk_dialog_response(GTK_DIALOG(pending->dialog), pending->id);
  // Reference and struct are released together, and returning G_SOURCE_REMOVE ensures that the
  // timer does not come back to them.
  g_object_unref(pending->dialog);
  delete pending;
  return G_SOURCE_REMOVE;
}

// Anything but "ok" or "accept" cancels. False means only that no dialog was open; true can come
// back before the dialog is answered, when a file selection is still pending.
bool respond_to_dialog(const std::string& response, const std::string& path) {
  GtkWidget* dialog = newest_dialog();
  if (dialog == nullptr) return false;
  gint id = GTK_RESPONSE_CANCEL;
  if (GTK_IS_FILE_CHOOSER(dialog)) {
    if (response == "accept" || response == "ok") {
      id = GTK_RESPONSE_ACCEPT;
      if (!path.empty()) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
          // The file to save need not exist, so it is given as folder and name: "/tmp/out.txt"
          // becomes "/tmp" and "out.txt". The response then goes out at once, with no wait.
          gchar* dir = g_path_get_dirname(path.c_str());
          gchar* base = g_path_get_basename(path.c_str());
          gtk_file_chooser_set_current_folder(chooser, dir);
          gtk_file_chooser_set_current_name(chooser, base);
          g_free(dir);
          g_free(base);
        } else {
          gtk_file_chooser_select_filename(chooser, path.c_str());
          // Up to 10 s in steps of 20 ms.
          g_timeout_add(20, answer_when_selected, new PendingAnswer{GTK_WIDGET(g_object_ref(dialog)), path, id, 500});
          // Going on to the response below would accept before the selection has taken hold;
          // answer_when_selected sends it instead.
          return true;
        }
      }
    }
  } else if (response == "ok" || response == "accept") {
    id = GTK_RESPONSE_OK;
  }
  gtk_dialog_response(GTK_DIALOG(dialog), id);
  return true;
}

}  // namespace

// Runs one harness command for the window `label`. A known command resolves the invocation and
// returns true; an unknown one returns false with the resolver untouched, which leaves the answer
// to the caller. Arguments that are missing or of the wrong type count as empty or take a default
// instead of failing.
bool GtkShell::handle_harness(const std::string& label, Invocation& inv) {
  // The prefix is cut off by length and not checked, so the caller must pass only commands that
  // begin with "harness:".
  const std::string op = inv.cmd.substr(std::string_view("harness:").size());
  const Json& args = inv.args;
  auto text_arg = [&](const char* key) -> std::string {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (op == "tray_items") {
    inv.resolver->resolve(tray_menu_ ? menu_json(GTK_MENU_SHELL(tray_menu_)) : Json::array());
  } else if (op == "tray_menu") {
    // Choose a tray item as a user would: through the menu widget, so a check item flips first.
    std::string id = text_arg("id");
    GtkWidget* item = tray_menu_ ? find_menu_item(GTK_MENU_SHELL(tray_menu_), id) : nullptr;
    // Menu handlers run inside the activate call, so the answer is sent first and does not wait
    // for them. It also does not tell whether the item was found.
    inv.resolver->resolve(nullptr);
    // An item that exists but is insensitive does nothing, as under a real click. An id that no
    // item carries goes straight to on_tray_menu.
    if (item != nullptr && gtk_widget_is_sensitive(item))
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
    else if (item == nullptr)
      on_tray_menu(*this, id);
  } else if (op == "tray_icon") {
    TrayIconEvent ev;
    std::string kind = text_arg("kind"), button = text_arg("button");
    // A kind that is missing or not listed counts as a click, and such a button as the left one.
    ev.kind = kind == "double_click" ? TrayIconEvent::Kind::DoubleClick
              : kind == "enter"      ? TrayIconEvent::Kind::Enter
              : kind == "move"       ? TrayIconEvent::Kind::Move
              : kind == "leave"      ? TrayIconEvent::Kind::Leave
                                     : TrayIconEvent::Kind::Click;
    ev.button = button == "right" ? TrayIconEvent::Button::Right
                : button == "middle" ? TrayIconEvent::Button::Middle
                                     : TrayIconEvent::Button::Left;
    auto up = args.find("released");
    // Only an explicit false gives a press; without the argument the event is a release.
    ev.released = up == args.end() || !up->is_boolean() || up->get<bool>();
    inv.resolver->resolve(nullptr);
    on_tray_icon(*this, ev);
  } else if (op == "close_window") {
    std::string target = text_arg("label");
    Window* w = window(target.empty() ? label : target);
    inv.resolver->resolve(w != nullptr);
    // Requests the close as the title bar's button does, so delete-event handlers still run and
    // may keep the window open. The true sent before says only that the window exists.
    if (w != nullptr) gtk_window_close(w->window);
  } else if (op == "key") {
    // A key press with Ctrl as the window system would deliver it to the window (accelerators first).
    std::string target = text_arg("label"), key = text_arg("key");
    Window* w = window(target.empty() ? label : target);
    // Null until the window is realized; the command then answers false and sends nothing.
    GdkWindow* gw = w != nullptr ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
    guint keyval = key.empty() ? 0 : gdk_keyval_from_name(key.c_str());
    inv.resolver->resolve(gw != nullptr && keyval != 0);
    if (gw != nullptr && keyval != 0) {
      GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
      // gdk_event_free drops a reference to the event's window, so the event must own one.
      ev->key.window = GDK_WINDOW(g_object_ref(gw));
      ev->key.send_event = TRUE;
      ev->key.time = GDK_CURRENT_TIME;
      auto shift = args.find("shift");
      ev->key.state = GDK_CONTROL_MASK | (shift != args.end() && shift->is_boolean() && shift->get<bool>() ? GDK_SHIFT_MASK : 0);
      ev->key.keyval = keyval;
      GdkKeymapKey* keys = nullptr;
      gint n = 0;
      // GTK looks up accelerators by hardware keycode, so the first key that produces keyval is
      // filled in. If the keymap has none, the field stays zero.
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(gw)), keyval, &keys, &n) &&
          n > 0)
        ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      g_free(keys);
      // A hand-built event has no device, and GTK consults the device when it checks for grabs.
      gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(gw))));
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
  } else if (op == "button") {
    // A mouse button pressed and released over the web view at (x, y), as the window system would
    // deliver it (the driver's own pointer actions stay inside the page, where the engine shows no
    // menu of its own).
    std::string target = text_arg("label");
    Window* w = window(target.empty() ? label : target);
    GdkWindow* gw = w != nullptr ? gtk_widget_get_window(GTK_WIDGET(w->view)) : nullptr;
    auto num = [&](const char* k, double fallback) {
      auto it = args.find(k);
      return it != args.end() && it->is_number() ? it->get<double>() : fallback;
    };
    // Answered before the events, because their handlers run inside gtk_main_do_event.
    inv.resolver->resolve(gw != nullptr);
    if (gw != nullptr) {
      GdkDisplay* display = gdk_window_get_display(gw);
      // Each half is an event of its own with its own window reference. Without the release the
      // button would seem to stay held down.
      for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* ev = gdk_event_new(type);
        ev->button.window = GDK_WINDOW(g_object_ref(gw));
        ev->button.send_event = TRUE;
        ev->button.time = GDK_CURRENT_TIME;
        ev->button.x = num("x", 0);
        ev->button.y = num("y", 0);
        // GDK counts buttons from 1: 1 is left, 2 middle, 3 right.
        ev->button.button = static_cast<guint>(num("button", 1));
        gdk_event_set_device(ev, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
        gtk_main_do_event(ev);
        gdk_event_free(ev);
      }
    }
  } else if (op == "dialogs") {
    inv.resolver->resolve(open_dialogs_json());
  } else if (op == "dialog_respond") {
    // Answers the newest open dialog: "ok"/"accept" or "cancel"; a file chooser can be given a path.
    inv.resolver->resolve(respond_to_dialog(text_arg("response"), text_arg("path")));
  } else if (op == "resize") {
    // Asks for a size as a user dragging the frame would; the window keeps its minimum.
    Window* w = window(label);
    auto num = [&](const char* k) {
      auto it = args.find(k);
      return it != args.end() && it->is_number() ? it->get<int>() : 0;
    };
    inv.resolver->resolve(w != nullptr);
    // gtk_window_resize needs sizes above zero, so a missing width, read as 0, is raised to 1.
    if (w != nullptr) gtk_window_resize(w->window, std::max(1, num("width")), std::max(1, num("height")));
  } else if (op == "pid") {
    inv.resolver->resolve(static_cast<std::int64_t>(::getpid()));
  } else {
    return false;
  }
  return true;
}

}  // namespace qv::gtk
