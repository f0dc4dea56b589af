#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// Reads an HTTP Range header ("bytes=a-b", "bytes=a-", "bytes=-n"; of several ranges the first)
// against a file of `size` bytes. Nothing when the range cannot be satisfied or does not parse.
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size);

// What the local-file routes (the asset protocol and the media route) may serve: an absolute path
// without NUL that the scope pattern (fnmatch, as configured for the asset protocol) matches.
bool local_path_allowed(const std::string& scope, const std::string& path);

// The media type of an open local file, from its name and its first bytes.
std::string local_content_type(int fd, const std::string& path);

}  // namespace qv
