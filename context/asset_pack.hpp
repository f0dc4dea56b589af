#pragma once
// Build-time packing of the built web interface: used by the asset generator tool (and by tests that
// pack a small folder of their own). Not linked into the program.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::asset_pack {

struct PackedFile {
  std::string key;         // "/" + path relative to the folder, with "/" separators
  std::string compressed;  // Brotli stream
  std::uint64_t original_size = 0;
};

struct PackedFolder {
  std::vector<PackedFile> files;           // sorted by key (byte order)
  std::vector<std::string> script_hashes;  // "'sha256-<Base64>'" of each script's uncompressed bytes
};

// Whether a file with this key gets a script hash (".js" files).
bool is_script_key(std::string_view key);

// "'sha256-<standard Base64 of the SHA-256 digest of bytes>'".
std::string script_hash(std::string_view bytes);

// Brotli-compresses bytes. Small files get the best quality; very large ones a faster level, so that
// rebuilding the interface stays quick.
std::string compress(std::string_view bytes);

// Reads every regular file below `folder` (recursively), compresses them in parallel and hashes the
// scripts. Throws std::runtime_error with a readable text on any read or compression failure.
PackedFolder pack_folder(const std::filesystem::path& folder);

}  // namespace qv::asset_pack
