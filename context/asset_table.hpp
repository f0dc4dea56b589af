#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The built web interface, embedded in the program: every file of dist/ compressed with Brotli,
// keyed "/" + its relative path. Immutable; safe to read from any thread.
class AssetTable {
 public:
  struct Entry {
    std::string_view key;
    std::string_view compressed;  // Brotli stream
  };
  struct Served {
    std::string key;           // the key that was found
    std::string bytes;         // freshly decompressed
    std::string content_type;  // from the leading bytes (images, wasm), else the key's extension
  };

  AssetTable(std::span<const Entry> entries, std::span<const std::string_view> script_hashes);

  // Exact key lookup; decompresses into a new buffer on every call.
  std::optional<std::string> get(std::string_view key) const;
  // A request of the interface's scheme: the path, then path + ".html", path + "/index.html",
  // then "index.html" (an empty path is "index.html").
  std::optional<Served> serve(std::string_view url_path) const;
  // The global script-hash list followed by the page's own list (always empty).
  std::vector<std::string_view> script_hashes_for(std::string_view page_key) const;
  std::span<const Entry> entries() const { return entries_; }

 private:
  std::span<const Entry> entries_;  // sorted by key
  std::span<const std::string_view> script_hashes_;
};

// The table generated from dist/ at build time.
AssetTable embedded_asset_table();

}  // namespace qv
