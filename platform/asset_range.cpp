#include "asset_range.hpp"

#include <charconv>

namespace qv {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (size_t comma = spec.find(','); comma != std::string_view::npos) spec = spec.substr(0, comma);
  spec = trim(spec);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos || size == 0) return std::nullopt;
  std::string_view first = trim(spec.substr(0, dash)), last = trim(spec.substr(dash + 1));
  if (first.empty()) {  // the last n bytes
    auto n = number(last);
    if (!n || *n == 0) return std::nullopt;
    std::uint64_t len = *n > size ? size : *n;
    return ByteRange{size - len, size - 1};
  }
  auto start = number(first);
  if (!start || *start >= size) return std::nullopt;
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    auto e = number(last);
    if (!e || *e < *start) return std::nullopt;
    end = *e < size - 1 ? *e : size - 1;
  }
  return ByteRange{*start, end};
}

}  // namespace qv
