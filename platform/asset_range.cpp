/*
 * Helpers for serving local files: which paths may be served, which bytes a Range header asks for,
 * and which media type to announce. They share no state. The path check works on text alone, while
 * the type guess needs the file already open.
 */
#include "asset_range.hpp"

#include <fnmatch.h>
#include <gio/gio.h>
#include <unistd.h>

#include <charconv>

#include "base/file_io.hpp"

namespace qv {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be digits: a sign, an inner space or a value beyond 64 bits gives nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// For a size of 1000, "bytes=-200" gives 800 to 999, "bytes=-5000" gives 0 to 999 and
// "bytes=900-2000" gives 900 to 999.
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (size_t comma = spec.find(','); comma != std::string_view::npos) spec = spec.substr(0, comma);
  spec = trim(spec);
  size_t dash = spec.find('-');
  // An empty file has no last byte, and size - 1 would wrap around below.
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

bool local_path_allowed(const std::string& scope, const std::string& path) {
  if (path.empty() || path[0] != '/' || has_nul(path)) return false;
  // The pattern sees the path as written: "." and ".." segments would walk out of what it matched.
  for (size_t at = 1; at <= path.size();) {
    // Starts behind the leading slash: "/a/../b" yields "a", "..", "b" and is refused at the
    // second.
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + at, end - at);
    if (segment == "." || segment == "..") return false;
    at = end + 1;
  }
  return fnmatch(scope.c_str(), path.c_str(), 0) == 0;
}

std::string local_content_type(int fd, const std::string& path) {
  char head[512];
  // pread leaves the descriptor's offset where it was, so a later read by the caller is not
  // shifted. If it fails or the file is empty, the length passed on is 0 and the guess rests on
  // the name.
  ssize_t head_len = ::pread(fd, head, sizeof head, 0);
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(head),
                                     head_len > 0 ? static_cast<gsize>(head_len) : 0, &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string out = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return out;
}

}  // namespace qv
