// The tray: an application indicator with the menu the shell describes (TraySpec).
#include <libayatana-appindicator/app-indicator.h>

#include <stdexcept>

#include <fmt/format.h>

#include "identity.hpp"
#include "shell_internal.hpp"

namespace qv::gtk {

// Turns a tray description into GTK widgets and carries the user's choices back to the shell.
// create_tray has build_menu make the menu, then hands it to the indicator. A non-empty entry id
// travels on its widget as "qv-id"; on activation on_tray_item reads it and calls on_tray_menu
// through the static shell pointer, which must be set by then.
void ShellCallbacks::on_tray_item(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-id"));
  if (id != nullptr) on_tray_menu(*shell, id);
}

namespace {

// Calls itself for submenus, passing the same show_item, so a "show" entry is found at any depth
// and the last one wins. The returned menu has a floating reference.
GtkWidget* build_menu(const std::vector<TrayEntry>& entries, GtkWidget** show_item) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayEntry& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case TrayEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case TrayEntry::Kind::Check:
        item = gtk_check_menu_item_new_with_label(e.text.c_str());
        // Set before "activate" is connected below: changing the state emits that signal, which
        // would report a choice nobody made.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        break;
      case TrayEntry::Kind::Submenu:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(e.children, show_item));
        break;
      case TrayEntry::Kind::Item:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        break;
    }
    if (item == nullptr) throw std::runtime_error("cannot create a menu item");
    // The widget owns this copy of the id, so the entries need not outlive the menu.
    if (!e.id.empty()) g_object_set_data_full(G_OBJECT(item), "qv-id", g_strdup(e.id.c_str()), g_free);
    gtk_widget_set_sensitive(item, e.enabled);
    if (e.kind == TrayEntry::Kind::Item || e.kind == TrayEntry::Kind::Check)
      g_signal_connect(item, "activate", G_CALLBACK(ShellCallbacks::on_tray_item), nullptr);
    if (e.id == "show") *show_item = item;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

void GtkShell::create_tray(const TraySpec& spec) {
  GtkWidget* show_item = nullptr;
  GtkWidget* menu = build_menu(spec.menu, &show_item);
  // Sinking the floating reference makes tray_menu_ an owner of the menu.
  tray_menu_ = GTK_MENU(g_object_ref_sink(menu));

  AppIndicator* indicator =
      app_indicator_new(spec.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) throw std::runtime_error("cannot create the tray icon");
  indicator_ = G_OBJECT(indicator);
  // Four bytes per pixel: 32 by 32 needs 4096. On a mismatch the tray still appears, without this
  // image.
  if (spec.icon_rgba.size() == static_cast<size_t>(spec.icon_width * spec.icon_height * 4)) {
    // The indicator takes its image from a file: write the embedded icon once per run.
    std::string dir = fmt::format("{}/{}", g_get_user_runtime_dir(), std::string(identity::kIdentifier));
    g_mkdir_with_parents(dir.c_str(), 0700);
    // The pixbuf borrows the pixels, so it must be released before spec goes away.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_width,
                                                 spec.icon_height, spec.icon_width * 4, nullptr, nullptr);
    std::string file = dir + "/tray-icon.png";
    if (pixbuf != nullptr && gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr)) {
      // The icon is then named without folder or extension.
      app_indicator_set_icon_theme_path(indicator, dir.c_str());
      app_indicator_set_icon_full(indicator, "tray-icon", spec.tooltip.c_str());
    }
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, tray_menu_);
  // Indicators report no plain clicks; their secondary activation (middle click) shows the window.
  if (show_item != nullptr) app_indicator_set_secondary_activate_target(indicator, show_item);
  // A new indicator is passive, thus hidden, until this call.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace qv::gtk
