// The key vault's secret in the desktop's Secret Service (libsecret). Looked up on a worker thread,
// so a slow or silent service never holds up the main loop; the page gets an answer within a bound
// either way.
#include "keyring.hpp"

#include <glib.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "identity.hpp"
#include "shell_internal.hpp"

namespace qv::gtk {

namespace {

// Gets one application-wide secret from the desktop's secret store and hands it to the pages that
// ask. serve_vault_secret runs on the main thread: it answers from the kept secret, or queues the
// request, arms a timer for it and starts a worker if none is running. The worker goes through
// fetch_vault_secret and find_or_create, then posts its result back to finish_fetch, which answers
// whoever still waits. The shared state is touched on the main thread alone, so it needs no lock,
// and a request is answered by whichever of timer and result comes first.
constexpr const char* kSecretsName = "org.freedesktop.secrets";

// The schema keeps a bare pointer into the name string, so both are static and the name is built
// first. With no flags set, libsecret matches the schema name as well as the attributes when it
// searches.
const SecretSchema& vault_schema() {
  static const std::string name = fmt::format("{}.KeyVault", identity::kIdentifier);
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // A null name ends the attribute list.
    s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// The table is made without free functions because its key and value are string literals; the
// caller's unref frees just the table.
GHashTable* vault_attributes() {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("purpose"), const_cast<char*>("key-vault"));
  return attrs;
}

// Copies the message before the error is freed, and leaves the caller's pointer null so that the
// same variable can go into the next GLib call. The fallback must not be null, since a string is
// built from it.
std::string take_error(GError*& error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

VaultSecretAnswer absent(std::string reason) { return VaultSecretAnswer{std::nullopt, std::move(reason)}; }

// 32 bytes from the system's entropy source, as standard Base64 text.
std::optional<std::string> new_secret() {
  unsigned char bytes[32];
  if (!fill_random(bytes, sizeof bytes)) return std::nullopt;
  gchar* text = g_base64_encode(bytes, sizeof bytes);
  std::string out = text;
  // Wipes the raw bytes and GLib's text before their memory is reused; explicit_bzero is not
  // optimised away as a plain memset could be. The returned string is the one copy left here.
  explicit_bzero(bytes, sizeof bytes);
  explicit_bzero(text, std::strlen(text));
  g_free(text);
  return out;
}

// An item without a loaded value, with a value that is not plain text, or with empty text gives
// nothing. The text belongs to the value, so it is copied before the unref.
std::optional<std::string> secret_text(SecretItem* item) {
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) return std::nullopt;
  const gchar* text = secret_value_get_text(value);
  std::optional<std::string> out;
  if (text != nullptr && text[0] != '\0') out = std::string(text);
  secret_value_unref(value);
  return out;
}

VaultSecretAnswer find_or_create(SecretService* service) {
  GError* error = nullptr;
  GHashTable* attrs = vault_attributes();
  // Loading the secrets is part of the search, because secret_item_get_secret returns just what
  // has been loaded already. No unlock flag is passed, so a locked item comes back locked and no
  // prompt appears.
  GList* items = secret_service_search_sync(service, &vault_schema(), attrs, SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
  if (error != nullptr) {
    g_hash_table_unref(attrs);
    return absent("search failed: " + take_error(error, "unknown error"));
  }
  std::optional<std::string> found;
  bool locked = false, unusable = false;
  // Stops at the first readable item. A locked item followed by a readable one therefore still
  // succeeds, as the flags count only when nothing was found.
  for (GList* l = items; l != nullptr && !found; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) locked = true;
    else if (!(found = secret_text(item))) unusable = true;
  }
  g_list_free_full(items, g_object_unref);
  if (found) {
    g_hash_table_unref(attrs);
    return VaultSecretAnswer{std::move(found), {}};
  }
  // An item that is there but cannot be used is left alone: a new one beside it would give the
  // vault another secret on every start.
  if (locked || unusable) {
    g_hash_table_unref(attrs);
    return absent(locked ? "the keyring holding the vault secret is locked" : "the vault secret in the keyring is empty");
  }

  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (collection == nullptr) {
    g_hash_table_unref(attrs);
    // A null collection without an error means that no collection has the default alias.
    return absent(error != nullptr ? take_error(error, "") : "no default keyring");
  }
  VaultSecretAnswer answer;
  if (secret_collection_get_locked(collection)) {
    answer = absent("the default keyring is locked");
  } else if (std::optional<std::string> fresh = new_secret(); !fresh) {
    answer = absent("cannot read the system's entropy source");
  } else {
    SecretValue* value = secret_value_new(fresh->c_str(), -1, "text/plain");
    const std::string label = fmt::format("{} key vault", identity::kProductName);
    // Stored under the same schema and attributes the search uses, so the next start finds this
    // item.
    SecretItem* item = secret_item_create_sync(collection, &vault_schema(), attrs, label.c_str(), value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    secret_value_unref(value);
    if (item == nullptr) {
      answer = absent("cannot store the vault secret: " + take_error(error, "unknown error"));
    } else {
      g_object_unref(item);
      // The new secret is handed out only once it is stored; otherwise a page could derive a key
      // from a secret that is lost at exit.
      answer = VaultSecretAnswer{std::move(fresh), {}};
    }
  }
  g_object_unref(collection);
  g_hash_table_unref(attrs);
  return answer;
}

// Answers kept on the main thread: the secret once known, and the pages waiting for it.
struct VaultSecretState {
  // Set by the first successful lookup and kept until the process ends. A failed lookup leaves it
  // empty, so a later request tries again.
  std::optional<std::string> secret;
  // True from the start of a worker until finish_fetch, which keeps two lookups from running at
  // once and each creating an item.
  bool fetching = false;
  std::vector<std::shared_ptr<Resolver>> waiting;
};

VaultSecretState& state() {
  static VaultSecretState s;
  return s;
}

Json answer_json(const std::optional<std::string>& secret) { return secret ? Json(*secret) : Json(nullptr); }

void finish_fetch(VaultSecretAnswer answer) {
  VaultSecretState& s = state();
  s.fetching = false;
  if (answer.secret) {
    s.secret = std::move(answer.secret);
  } else {
    std::fprintf(stderr, "key vault: no system keyring (%s); keys stay in the browser-only vault\n",
                 answer.reason.c_str());
  }
  // The list is taken out of the state before anyone is answered, so the loop does not depend on
  // the shared list staying unchanged. Timers that fire later no longer find their request there.
  std::vector<std::shared_ptr<Resolver>> waiting = std::move(s.waiting);
  s.waiting.clear();
  for (auto& r : waiting) r->resolve(answer_json(s.secret));
}

}  // namespace

VaultSecretAnswer fetch_vault_secret() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return absent("no session bus: " + take_error(error, "unknown error"));
  // Only a running service: one started on demand here could not unlock its keyring anyway.
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kSecretsName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(kVaultSecretWaitMs), nullptr, &error);
  g_object_unref(bus);
  if (owned == nullptr) return absent("session bus did not answer: " + take_error(error, "unknown error"));
  // GLib writes a gboolean, which is an int, for the "b" format; a C++ bool would be too small for
  // it.
  gboolean running = FALSE;
  g_variant_get(owned, "(b)", &running);
  g_variant_unref(owned);
  if (!running) return absent("no Secret Service is running");

  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return absent("Secret Service not available: " + take_error(error, "unknown error"));
  VaultSecretAnswer answer = find_or_create(service);
  g_object_unref(service);
  return answer;
}

void serve_vault_secret(std::shared_ptr<Resolver> resolver) {
  VaultSecretState& s = state();
  if (s.secret) {
    resolver->resolve(*s.secret);
    return;
  }
  s.waiting.push_back(resolver);
  // The bound: a service that never answers leaves the page with the browser-only vault. The
  // lookup itself runs on; a secret it finds later serves the next request.
  auto* held = new std::shared_ptr<Resolver>(resolver);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kVaultSecretWaitMs,
      [](gpointer data) -> gboolean {
        auto& r = *static_cast<std::shared_ptr<Resolver>*>(data);
        auto& waiting = state().waiting;
        // Compares by pointer identity. A request that is no longer in the list has been answered,
        // and the timer then does nothing.
        if (auto it = std::find(waiting.begin(), waiting.end(), r); it != waiting.end()) {
          waiting.erase(it);
          std::fprintf(stderr, "key vault: the system keyring did not answer in time; keys stay in the browser-only vault\n");
          r->resolve(nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Resolver>*>(data); });
  // Checked after queueing, so a request made during a lookup shares its result. Each request has
  // its own timer: one arriving 3 s into a lookup may wait until 8 s after that lookup began.
  if (s.fetching) return;
  s.fetching = true;
  std::thread([] {
    VaultSecretAnswer answer = fetch_vault_secret();
    post_main([answer = std::move(answer)]() mutable { finish_fetch(std::move(answer)); });
  }).detach();
}

}  // namespace qv::gtk
