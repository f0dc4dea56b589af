#pragma once
// The secret that protects the interface's key vault, kept in the desktop's secret store (the
// Secret Service). The page derives its vault key from it, so the files of the data folder alone
// never decrypt a saved key.
#include <memory>
#include <optional>
#include <string>

#include "dispatch.hpp"

namespace qv::gtk {

class GtkShell;

// The request the interface's page sends for the vault secret. A shell built-in outside the
// access rules and the command table: served only to the app's own page.
inline constexpr const char* kVaultSecretCommand = "plugin:vault|secret";

// How long a page waits for the secret store before it keeps the browser-only vault.
inline constexpr unsigned kVaultSecretWaitMs = 5000;

struct VaultSecretAnswer {
  std::optional<std::string> secret;  // absent: no usable secret store
  std::string reason;                 // why it is absent (for the log; never holds the secret)
};

// Asks the Secret Service for this application's vault secret, making one in the default
// collection when there is none. Never unlocks or prompts: a locked store counts as absent, as
// does no session bus, no running service or no default collection. Blocking: runs on a worker.
VaultSecretAnswer fetch_vault_secret();

// Answers `resolver` on the main thread with the secret (a text) or null, within
// kVaultSecretWaitMs. The page's origin is the caller's to check.
void serve_vault_secret(std::shared_ptr<Resolver> resolver);

}  // namespace qv::gtk
