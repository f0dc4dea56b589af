/*
 * Orders names by turning each into a lower-cased UTF-32 key and walking two keys in step.
 * natural_less builds both keys on every call, so code that sorts many names can keep natural_key
 * results and call natural_compare directly.
 */
#include "base/natural_order.hpp"

#include <glib.h>

#include <memory>

#include "base/text.hpp"

namespace qv {

namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  std::string valid = lossy_utf8(utf8);
  std::unique_ptr<gchar, GFreeDeleter> lower(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())));
  return lower ? std::string(lower.get()) : valid;
}

std::u32string natural_key(std::string_view utf8) {
  std::string lower = unicode_lower(utf8);
  glong count = 0;
  std::unique_ptr<gunichar, GFreeDeleter> chars(
      g_utf8_to_ucs4_fast(lower.data(), static_cast<glong>(lower.size()), &count));
  if (!chars) return {};
  return std::u32string(reinterpret_cast<const char32_t*>(chars.get()), static_cast<std::size_t>(count));
}

int natural_compare(std::u32string_view a, std::u32string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      // Leading zeros are skipped, so "a007" and "a7" compare equal: a result of 0 does not mean
      // identical keys. A run of zeros alone gets length 0 and sorts before "1".
      std::size_t is = i, js = j;
      while (is < ie && a[is] == U'0') ++is;
      while (js < je && b[js] == U'0') ++js;
      std::size_t alen = ie - is, blen = je - js;
      // The longer run is the larger number: 10 against 9 is settled by lengths 2 and 1.
      if (alen != blen) return alen < blen ? -1 : 1;
      for (std::size_t k = 0; k < alen; ++k) {
        if (a[is + k] != b[js + k]) return a[is + k] < b[js + k] ? -1 : 1;
      }
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  // At least one key is used up here, so "a" sorts before "a1".
  std::size_t ra = a.size() - i, rb = b.size() - j;
  if (ra == rb) return 0;
  return ra < rb ? -1 : 1;
}

bool natural_less(std::string_view a, std::string_view b) {
  return natural_compare(natural_key(a), natural_key(b)) < 0;
}

}  // namespace qv
