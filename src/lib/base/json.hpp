#pragma once
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {
// Field order of records matters to callers, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted from outside. Copying, printing or comparing a
// value recurses once per level, so a deeper document could exhaust the stack.
inline constexpr int kMaxJsonDepth = 512;

// Parses JSON that comes from outside the program. Malformed text, and text nested deeper than
// kMaxJsonDepth, give a discarded value (is_discarded()); it never throws.
Json parse_json(std::string_view text);
}  // namespace qv
