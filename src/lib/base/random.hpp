#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace qv {

// Fills `buf` from the system's entropy source, for secrets; false (errno set) when it cannot be read.
bool fill_random(void* buf, std::size_t len);

// `bytes` bytes from the entropy source as lower-case hex digits; nothing (errno set) when it cannot be read.
std::optional<std::string> random_hex(std::size_t bytes);

}  // namespace qv
