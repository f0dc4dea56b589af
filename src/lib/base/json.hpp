#pragma once
#include <nlohmann/json.hpp>

namespace qv {
// Field order of records matters to callers, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;
}  // namespace qv
