#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// Reads an HTTP Range header ("bytes=a-b", "bytes=a-", "bytes=-n"; of several ranges the first)
// against a file of `size` bytes. Nothing when the range cannot be satisfied or does not parse.
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace qv
