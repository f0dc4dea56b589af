#pragma once
#include <string>
#include <string_view>

namespace qv {

// Full Unicode lower-casing of UTF-8 text (invalid sequences are replaced by U+FFFD first).
std::string unicode_lower(std::string_view utf8);

// The comparison key of a name in natural order: its lower-cased code points.
std::u32string natural_key(std::string_view utf8);

// Natural order of two keys: runs of ASCII digits compare by their value (fewer digits after
// the leading zeros is smaller, then digit by digit; never parsed into integers), everything
// else code point by code point. Returns <0, 0 or >0.
int natural_compare(std::u32string_view a, std::u32string_view b);

// True when name `a` sorts before name `b` in natural order.
bool natural_less(std::string_view a, std::string_view b);

}  // namespace qv
