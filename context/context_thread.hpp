#pragma once
#include <optional>
#include <string>

#include "app_context.hpp"

namespace qv {

// Start-up: builds the application context on a thread of its own with an 8 MiB stack and waits for
// it. On failure (the thread cannot start, or the builder throws) returns nothing and puts one line
// of text (no newline) into *error; the caller writes it to standard error and exits with 101.
std::optional<AppContext> build_app_context_on_thread(AssetTable assets, std::string* error = nullptr);

inline constexpr std::size_t kContextThreadStackSize = 8u << 20;

}  // namespace qv
