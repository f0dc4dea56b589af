// Native message and file dialogs, shown window-modal and answered when the user is done.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "gtk_shell.hpp"

namespace qv::gtk {

namespace {

// The title of a save dialog the page gives none.
constexpr const char* kSaveDialogTitle = "保存文件";

// Lenient read of an option sent by the page: a missing key, a null or a value of another type
// gives an empty string instead of throwing, so callers treat empty as "not given".
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a real JSON `true` counts. A missing key, the text "true" or the number 1 reads as false.
bool flag_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The dialog options sit under "options"; a flat object is accepted as well.
const Json& options_of(const Json& args) {
  // `find` on a value that is not an object gives `end()`, so such arguments come back unchanged
  // and the readers above then yield their defaults. The result refers into `args`, which has to
  // outlive it.
  auto it = args.find("options");
  return it != args.end() && it->is_object() ? *it : args;
}

// Compared exactly and in lower case; an empty or unknown kind shows as plain information.
GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// `stat` follows links, so a link to a folder counts as one. An empty path, a missing one or one
// that cannot be examined gives false.
bool is_dir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a dialog needs once the user responds. The dialog functions return before that, so it lives
// on the heap and travels as the signal's raw user data; the response handler takes ownership back
// and frees it.
struct Pending {
  std::shared_ptr<Resolver> answer;
  bool multiple = false;
  bool two_buttons = false;
};

// Turns each entry of the "filters" array into a chooser filter; entries that are not objects and
// extensions that are not strings are skipped.
void add_filters(GtkFileChooser* chooser, const Json& opts) {
  auto it = opts.find("filters");
  if (it == opts.end() || !it->is_array()) return;
  for (const Json& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name = text_of(f, "name");
    std::string patterns;
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
      for (const Json& e : *ext) {
        if (!e.is_string()) continue;
        std::string x = e.get<std::string>();
        // Extensions come without a dot: "png" becomes "*.png", while "*" stays as it is and
        // matches every file.
        std::string pattern = x == "*" ? "*" : "*." + x;
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        // Patterns are case-sensitive, so "*.png" also gets "*.PNG". Where upper case changes
        // nothing, as with "*", no second pattern is added.
        gchar* upper = g_utf8_strup(pattern.c_str(), -1);
        if (pattern != upper) gtk_file_filter_add_pattern(filter, upper);
        g_free(upper);
        patterns += (patterns.empty() ? "" : ", ") + pattern;
      }
    }
    // A filter without a name shows its patterns instead, for example "*.png, *.jpg"; the
    // upper-case twins are left out of that text.
    gtk_file_filter_set_name(filter, (name.empty() ? patterns : name).c_str());
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

GtkWidget* file_chooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action) {
  // Button labels are looked up in GTK's own "gtk30" catalogue, so they follow the user's language
  // without translations of ours.
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? g_dgettext("gtk30", "_Save")
                       : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? g_dgettext("gtk30", "_Select")
                                                                         : g_dgettext("gtk30", "_Open");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                                  g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return dialog;
}

// Shared by the open and save dialogs. The page gets null unless the user accepted, an array when
// several files were allowed (even if one was picked), and otherwise a single string.
void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (p->multiple) {
      result = Json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l != nullptr; l = l->next) {
        // File names on disk may be in any encoding, while JSON text has to be UTF-8, hence the
        // conversion before the name is stored.
        gchar* utf8 = g_filename_display_name(static_cast<const char*>(l->data));
        result.push_back(std::string(utf8));
        g_free(utf8);
      }
      // Both the list and the names in it belong to us.
      g_slist_free_full(files, g_free);
    } else if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
      gchar* utf8 = g_filename_display_name(file);
      result = std::string(utf8);
      g_free(utf8);
      g_free(file);
    }
  }
  // The chooser is read above, before this destroys it; the dialog is gone by the time the answer
  // is given.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  p->answer->resolve(result);
}

}  // namespace

void dialog_message(GtkWindow* parent, const Json& args, std::shared_ptr<Resolver> answer) {
  const std::string message = text_of(args, "message");
  const std::string title = text_of(args, "title");
  const std::string ok = text_of(args, "okLabel"), cancel = text_of(args, "cancelLabel");
  const std::string buttons = text_of(args, "buttons");  // "Ok" (default), "OkCancel" or "YesNo"
  // The message goes in through "%s", so a percent sign in the page's text is never read as a
  // format. With a title, the title becomes the headline and the message moves to the smaller text
  // below; without one the message is the headline.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(text_of(args, "kind")), GTK_BUTTONS_NONE, "%s",
                                             title.empty() ? message.c_str() : title.c_str());
  if (!title.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  }
  // Any other value of `buttons`, an empty one included, gives a single button.
  auto* pending = new Pending{std::move(answer), false, buttons == "OkCancel" || buttons == "YesNo"};
  if (pending->two_buttons) {
    // A label given by the page wins over the standard one, which depends on the button set: No
    // and Yes for "YesNo", Cancel and OK otherwise.
    const char* no = buttons == "YesNo" ? g_dgettext("gtk30", "_No") : g_dgettext("gtk30", "_Cancel");
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.empty() ? no : cancel.c_str(), GTK_RESPONSE_CANCEL);
  }
  const char* yes = buttons == "YesNo" ? g_dgettext("gtk30", "_Yes") : g_dgettext("gtk30", "_OK");
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? yes : ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // True only for the confirming button. Cancel and closing the window both
                     // answer false, even when there is just one button.
                     p->answer->resolve(response == GTK_RESPONSE_OK);
                   }),
                   pending);
  gtk_widget_show(dialog);
}

void dialog_open(GtkWindow* parent, const Json& args, std::shared_ptr<Resolver> answer) {
  const Json& opts = options_of(args);
  const bool directory = flag_of(opts, "directory");
  GtkWidget* dialog = file_chooser(parent, text_of(opts, "title"),
                                   directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // The same flag sets what the chooser lets the user select and which shape `on_file_response`
  // answers with, so the two cannot disagree.
  auto* pending = new Pending{std::move(answer), flag_of(opts, "multiple"), false};
  gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
  // File patterns have no use when a folder is being picked.
  if (!directory) add_filters(chooser, opts);
  const std::string def = text_of(opts, "defaultPath");
  // An existing folder is opened itself; any other path is handed over as a file to preselect.
  if (is_dir(def))
    gtk_file_chooser_set_current_folder(chooser, def.c_str());
  else if (!def.empty())
    gtk_file_chooser_set_filename(chooser, def.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  gtk_widget_show(dialog);
}

void dialog_save(GtkWindow* parent, const Json& args, std::shared_ptr<Resolver> answer) {
  const Json& opts = options_of(args);
  std::string title = text_of(opts, "title");
  GtkWidget* dialog = file_chooser(parent, title.empty() ? kSaveDialogTitle : title, GTK_FILE_CHOOSER_ACTION_SAVE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, opts);
  const std::string def = text_of(opts, "defaultPath");
  bool folder_set = false;
  // A folder only sets the starting place. Any other path is split: "/home/u/docs/a.txt" opens
  // /home/u/docs, if that exists, with "a.txt" as the proposed name.
  if (is_dir(def)) {
    folder_set = gtk_file_chooser_set_current_folder(chooser, def.c_str());
  } else if (!def.empty()) {
    gchar* dir = g_path_get_dirname(def.c_str());
    gchar* base = g_path_get_basename(def.c_str());
    // A bare "a.txt" has the dirname ".", which exists but is the working folder; the absolute
    // check keeps it out. The name is still proposed and the folder is chosen below.
    if (g_path_is_absolute(def.c_str()) && is_dir(dir)) folder_set = gtk_file_chooser_set_current_folder(chooser, dir);
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(dir);
    g_free(base);
  }
  // Without a folder of its own the dialog starts in the download folder (the home folder while
  // that does not exist yet), never in the program's working folder.
  if (!folder_set) {
    std::string start = user_dir(UserDir::Download).string();
    if (!is_dir(start)) start = g_get_home_dir();
    if (is_dir(start)) gtk_file_chooser_set_current_folder(chooser, start.c_str());
  }
  auto* pending = new Pending{std::move(answer), false, false};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  gtk_widget_show(dialog);
}

// Replaces the engine's own windows for a page's `alert` and `confirm`. Returning FALSE leaves the
// other types, such as prompts, to the engine's default handling.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script_dialog, gpointer window) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script_dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWindow* parent = GTK_WINDOW(window);
  const char* title = parent ? gtk_window_get_title(parent) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_INFO,
                                             type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                                             "%s", webkit_script_dialog_get_message(script_dialog));
  if (title) gtk_window_set_title(GTK_WINDOW(dialog), title);
  // The user answers after this handler has returned, so the script dialog needs a reference of
  // ours until then; the response handler drops it.
  webkit_script_dialog_ref(script_dialog);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* sd = static_cast<WebKitScriptDialog*>(data);
                     // Only a confirm carries a result, and it has to be set before the close
                     // below, which ends the dialog and lets the page's script go on.
                     if (webkit_script_dialog_get_dialog_type(sd) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(sd, response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     webkit_script_dialog_close(sd);
                     webkit_script_dialog_unref(sd);
                   }),
                   script_dialog);
  gtk_widget_show(dialog);
  // TRUE tells the engine that the dialog is handled here, so it shows none of its own.
  return TRUE;
}

}  // namespace qv::gtk
