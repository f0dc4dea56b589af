/*
 * Handles text as bytes while keeping UTF-8 sequences whole: it repairs invalid input, cuts to a
 * byte limit, trims, lower-cases and compares secrets. The repair takes from utf8_lead how long a
 * sequence must be and which range its first continuation byte may have. The functions share no
 * mutable state, so threads may call them at the same time.
 */
#include "base/text.hpp"

#include <cstdint>

namespace qv {

Utf8Lead utf8_lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c >= 0xE1 && c <= 0xEC) return {2};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xEE && c <= 0xEF) return {2};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

std::string lossy_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const auto [need, lo, hi] = utf8_lead(c);
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Maximal subpart: consume as many valid continuation bytes as possible, then replace once.
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      std::uint8_t b = s[j];
      // Only the first continuation byte has a narrowed range. For E0 80 the lower bound is A0, so
      // E0 alone becomes one U+FFFD, and 80 is then read as a lead byte and becomes another.
      std::uint8_t l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++j;
      ++got;
    }
    if (got == need) out.append(in.substr(i, j - i));
    else out += kReplacement;
    i = j;
  }
  return out;
}

// Steps back from the limit over continuation bytes to the start of the character that straddles
// it. For C3 A9 C3 A9 and limit 3, byte 3 is a continuation and byte 2 a lead, so two bytes stay.
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The result is a view into the caller's bytes, which must outlive it. Text of white space only
// gives an empty view.
std::string_view trim(std::string_view s) {
  auto is_space_at = [&](std::size_t pos, bool forward, std::size_t& len) -> bool {
    // ASCII white space
    unsigned char c = forward ? s[pos] : s[pos - 1];
    if (c == ' ' || (c >= '\t' && c <= '\r')) { len = 1; return true; }
    // Common Unicode white space: U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+0085
    static constexpr std::string_view kSpaces[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto sp : kSpaces) {
      if (forward ? s.substr(pos).starts_with(sp) : s.substr(0, pos).ends_with(sp)) { len = sp.size(); return true; }
    }
    return false;
  };
  std::size_t b = 0, e = s.size(), len = 0;
  while (b < e && is_space_at(b, true, len)) b += len;
  while (e > b && is_space_at(e, false, len)) e -= len;
  return s.substr(b, e - b);
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // No early exit at a difference: the loop's length depends on the size alone.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qv
