/*
 * Parses, orders and prints semantic versions. parse cuts off the build part, then the
 * pre-release, and requires exactly three numbers in what is left; compare relies on the checks
 * made there, above all that numeric pre-release identifiers have no leading zeros. The build part
 * is kept for text but plays no role in the ordering.
 */
#include <charconv>
#include <vector>

#include "app_context.hpp"

namespace qv {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
  // "0" passes but "01" and an empty part do not. from_chars reports a number too large for 64
  // bits, which is rejected rather than wrapped.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    // Empty pieces are kept, so "1..3" gives three parts and "" gives one; the callers reject
    // them.
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {  // no leading zeros: the longer number is the larger
    // Comparing length first and then text avoids any conversion, so identifiers of any length
    // work: "9" ranks below "10" although its first character is larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The "+" has to be cut first because a build part may contain "-": in "1.0.0+a-b" there is no
  // pre-release. The first "-" then starts the pre-release, so "1.0.0-a-b" has the pre-release
  // "a-b".
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    const std::string_view pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    v.pre = std::string(pre);
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int SemVer::compare(const SemVer& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  if (pre.empty() || o.pre.empty()) {
    if (pre.empty() == o.pre.empty()) return 0;
    return pre.empty() ? 1 : -1;  // a pre-release ranks below its release
  }
  const auto a = split_dots(pre), b = split_dots(o.pre);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (const int c = compare_identifier(a[i], b[i]); c != 0) return c;
  // When all shared identifiers are equal, the shorter list ranks lower: "alpha" comes before
  // "alpha.1".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

}  // namespace qv
