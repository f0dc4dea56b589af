#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// What a UTF-8 lead byte announces: how many continuation bytes follow (0 for a byte that cannot
// start a sequence) and the range the first of them must lie in (no overlong or surrogate forms).
struct Utf8Lead {
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};
Utf8Lead utf8_lead(unsigned char c);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD (maximal-subpart rule).
std::string lossy_utf8(std::string_view bytes);

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view text, std::size_t limit);

// Trims ASCII and Unicode white space at both ends (as a string trim of the interface would).
std::string_view trim(std::string_view s);

// Lower-cases A-Z only; every other byte is kept as it is.
std::string ascii_lower(std::string_view s);

// Whether a secret given from outside equals ours, in a time that does not tell where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace qv
