// The bridge between the interface's pages and the shell: the script injected into our own pages,
// their messages, and the routing of each request to a built-in service, a harness hook or the
// command table.
#include <fmt/format.h>

#include "base/text.hpp"
#include "keyring.hpp"
#include "shell_internal.hpp"

namespace qv::gtk {

namespace {

// Every answer goes back to the page as the text of the reply's error message, behind this mark,
// which the bridge script reads and takes off. The shell thus makes no script value of its own:
// a value has to live in a script context, and the engine's context in which it hands us a page's
// message is the engine's own (it lets it go after some idle seconds, so nothing of ours may hold
// it, use it or let go of it after the message's signal has returned), while a context of the
// shell's own is a second engine in this process that the reply's copying does not expect.
constexpr std::string_view kAnswerMark = "qv-answer:";

// The first bytes of every request of our bridge script: `{"key":"<this launch's key>",`.
std::string request_head(const std::string& key) { return fmt::format("{{\"key\":\"{}\",", key); }

// The first `length` characters of the text `value` (a string of the engine's), as UTF-8, read
// without copying the rest: a message of any size costs no more than its head. The small function
// that cuts it is kept on the global object of the engine's context, which goes with the context.
std::string text_head(JSCValue* value, std::size_t length) {
  static constexpr const char* kCutName = "__qvTextHead";
  JSCContext* c = jsc_value_get_context(value);
  JSCValue* cut = jsc_context_get_value(c, kCutName);
  if (cut == nullptr || !jsc_value_is_function(cut)) {
    if (cut != nullptr) g_object_unref(cut);
    static constexpr std::string_view kCut = "(function (s, n) { return String.prototype.slice.call(s, 0, n); })";
    cut = jsc_context_evaluate(c, kCut.data(), static_cast<gssize>(kCut.size()));
    if (cut != nullptr && jsc_value_is_function(cut)) jsc_context_set_value(c, kCutName, cut);
  }
  std::string head;
  if (cut != nullptr && jsc_value_is_function(cut)) {
    JSCValue* part = jsc_value_function_call(cut, JSC_TYPE_VALUE, value, G_TYPE_UINT, static_cast<guint>(length),
                                             G_TYPE_NONE);
    if (part != nullptr && jsc_value_is_string(part)) {
      gchar* text = jsc_value_to_string(part);
      if (text != nullptr) head = text;
      g_free(text);
    }
    if (part != nullptr) g_object_unref(part);
  }
  if (cut != nullptr) g_object_unref(cut);
  jsc_context_clear_exception(c);
  return head;
}

// Answers a request of this launch's page that cannot be carried out with a failure (text).
void answer_failure(WebKitScriptMessageReply* reply, std::string text);

}  // namespace

gboolean ShellCallbacks::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (value == nullptr || !jsc_value_is_string(value)) return TRUE;  // not ours: dropped
  // Only a text that begins with this launch's key is read whole: any other message (a framed
  // page's flood among them) is dropped after its first bytes.
  const std::string expected = request_head(shell->key_);
  if (!same_secret(text_head(value, expected.size()), expected)) return TRUE;
  // Parsed straight from the engine's copy of the text, which is let go before the command runs.
  // A message that carries the key is always answered: one that cannot be read, with a failure
  // that says why (the page would otherwise wait for ever).
  gchar* text = jsc_value_to_string(value);
  const std::string_view view = text ? std::string_view(text) : std::string_view();
  Json message = parse_invocation(view);
  std::string unreadable;
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
    unreadable = unreadable_invocation_text(view);
  g_free(text);
  if (!unreadable.empty()) {
    answer_failure(reply, std::move(unreadable));
    return TRUE;
  }
  shell->on_page_message(w->label, std::move(message), reply);
  return TRUE;
}

std::string GtkShell::bridge_script() const {
  // Runs at document start in the top frame of the interface's own pages. Holds this launch's key
  // in a closure; every request carries it. `mediaBase` is the media route's address with its
  // secret (empty when the route is not running); `assetBase` the asset protocol's address with
  // this launch's secret, which local-file addresses need.
  return R"JS((function () {
  if (window.__QV_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.qv;
  if (!channel) return;
  var key = ")JS" + key_ + R"JS(";
  var mediaBase = )JS" + json_text(Json(media_.base())) + R"JS(;
  var assetBase = )JS" + json_text(Json(fmt::format("{}://localhost/{}/", kAssetScheme, asset_token_))) + R"JS(;
  var answerMark = )JS" + json_text(Json(std::string(kAnswerMark))) + R"JS(;
  var listeners = new Map();
  var never = function () { return new Promise(function () {}); };
  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ key: key, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return channel.postMessage(message).then(function () {
      return never();  // a request the shell dropped
    }, function (e) {
      var text = e && e.message;
      if (typeof text !== 'string' || text.lastIndexOf(answerMark, 0) !== 0) throw String(text || e);
      var answer = JSON.parse(text.slice(answerMark.length));
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }
  function event(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (h) {
      try { h({ event: name, payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  function on(name, h) {
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(h);
  }
  function off(name, h) {
    var set = listeners.get(name);
    if (set) { set.delete(h); if (!set.size) listeners.delete(name); }
  }
  Object.defineProperty(window, '__QV_IPC__', {
    value: Object.freeze({ invoke: invoke, event: event, on: on, off: off, mediaBase: mediaBase, assetBase: assetBase }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

namespace {

// A pending reply to one page request, released on the main thread whoever lets go last. Its
// answer travels as text (see kAnswerMark).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    post_main([r] { webkit_script_message_reply_unref(r); });
  }
  void send(bool ok, Json value) {
    // The value is moved, not copied: a large answer (an upload's body) is held once beside its text.
    Json answer = Json::object();
    answer["ok"] = ok;
    answer["value"] = std::move(value);
    std::string text(kAnswerMark);
    text += json_text(answer);
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
};

void answer_failure(WebKitScriptMessageReply* reply, std::string text) {
  PendingReply(reply).send(false, Json(std::move(text)));
}

}  // namespace

void GtkShell::on_page_message(const std::string& label, Json msg, WebKitScriptMessageReply* reply) {
  if (msg.is_discarded() || !msg.is_object()) return;
  auto key = msg.find("key");
  if (key == msg.end() || !key->is_string() || !same_secret(key->get_ref<const std::string&>(), key_)) return;
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return;

  Invocation inv;
  inv.cmd = cmd->get<std::string>();
  if (auto args = msg.find("args"); args != msg.end() && args->is_object()) inv.args = std::move(*args);
  inv.window = label;
  inv.app = this;
  auto pending = std::make_shared<PendingReply>(reply);
  inv.resolver = std::make_shared<Resolver>([pending](bool ok, Json value) {
    if (on_main_thread()) {
      pending->send(ok, std::move(value));
    } else {
      post_main([pending, ok, value = std::move(value)]() mutable { pending->send(ok, std::move(value)); });
    }
  });
  route(label, std::move(inv));
}

void GtkShell::route(const std::string& label, Invocation inv) {
  auto resolver = inv.resolver;
  try {
    if (inv.cmd == kVaultSecretCommand) {
      // The vault's secret goes to the app's own page in this window and to nothing else.
      Window* w = window(label);
      const char* uri = w != nullptr && w->view != nullptr ? webkit_web_view_get_uri(w->view) : nullptr;
      if (uri == nullptr || !is_app_page(uri)) {
        resolver->reject("the vault secret is only for the application's own page");
        return;
      }
      serve_vault_secret(resolver);
      return;
    }
    if (inv.cmd.starts_with("plugin:") || inv.cmd.starts_with("harness:")) {
      // Services and harness hooks read their arguments as plain JSON.
      expand_byte_arrays(inv.args);
    }
    if (inv.cmd.starts_with("plugin:")) {
      if (!ctx_.allows(label, inv.cmd)) {
        resolver->reject(fmt::format("Command {} not allowed by ACL", inv.cmd));
        return;
      }
      if (!handle_service(*this, label, inv)) resolver->reject(command_not_found_text(inv.cmd));
      return;
    }
    if (automation_ && inv.cmd.starts_with("harness:")) {
      if (!handle_harness(label, inv)) resolver->reject(command_not_found_text(inv.cmd));
      return;
    }
    const std::string name = inv.cmd;
    if (!dispatch_command(std::move(inv))) resolver->reject(command_not_found_text(name));
  } catch (const std::exception& e) {
    resolver->reject(e.what());
  }
}

}  // namespace qv::gtk
