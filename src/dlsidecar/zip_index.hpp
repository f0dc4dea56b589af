#pragma once
// The central directory of a ZIP file, read directly: raw entry names (so a NUL inside a name is
// seen), compression methods, flags, recorded modes and where each entry's data lies.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::sidecar {

struct ZipFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ZipEntryInfo {
  std::string name;  // raw bytes as stored
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attr = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_offset = 0;

  bool encrypted() const { return (flags & 1u) != 0; }
  // The Unix mode recorded by a Unix-like maker, or 0 when none is recorded.
  std::uint32_t unix_mode() const;
};

// Reads the central directory of the file open at `fd` (`file_size` bytes long).
// Throws ZipFormatError with the reason.
std::vector<ZipEntryInfo> read_central_directory(int fd, std::uint64_t file_size);

// Where the entry's compressed data starts, read from its local header. Throws ZipFormatError.
std::uint64_t entry_data_offset(int fd, const ZipEntryInfo& e);

// Decompresses a Deflate64 stream of `size` bytes starting at `offset` in `fd`, passing the
// output to `sink` in pieces. Throws ZipFormatError on corrupt data.
void inflate64(int fd, std::uint64_t offset, std::uint64_t size,
               const std::function<void(const std::uint8_t*, std::size_t)>& sink);

}  // namespace qv::sidecar
