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
  // A page's own script hashes (the embedded table has none; every page gets the global list).
  struct PageHashes {
    std::string_view page_key;
    std::span<const std::string_view> hashes;
  };

  // `entries` must be sorted by key (byte order) without duplicates, else std::invalid_argument.
  // The table refers to the spans; they must outlive it (the embedded ones live in the program).
  AssetTable(std::span<const Entry> entries, std::span<const std::string_view> script_hashes);

  // Exact key lookup; decompresses into a new buffer on every call. Nothing when no entry has the
  // key, or when its stream is damaged.
  std::optional<std::string> get(std::string_view key) const;
  // A request of the interface's scheme. `url_path` is the URL's path (percent-encoded as in the URL;
  // it is decoded here). Tries, in order: the path, the path + ".html", the path + "/index.html"
  // (a path ending in "/" gets "index.html"), then "/index.html"; an empty path is "/index.html".
  // Nothing only when even the entry page is missing.
  std::optional<Served> serve(std::string_view url_path) const;
  // The global script-hash list followed by the page's own list (always empty).
  std::vector<std::string_view> script_hashes_for(std::string_view page_key) const;
  std::span<const Entry> entries() const { return entries_; }
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  // The startup hook of an asset provider: nothing to do for this table.
  void setup() const {}

 private:
  const Entry* find(std::string_view key) const;

  std::span<const Entry> entries_;  // sorted by key
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> page_hashes_;  // sorted by page key; empty
};

// Content type of an asset: from the leading bytes when they identify an image format (PNG, JPEG,
// GIF, WebP, ICO) or WebAssembly, else from the key's extension (".js"/".mjs" -> "text/javascript",
// ".html", ".css", ".json", ".svg", ".woff2", ...); "application/octet-stream" when neither tells.
std::string asset_content_type(std::string_view key, std::string_view bytes);

// The table generated from dist/ at build time.
AssetTable embedded_asset_table();

}  // namespace qv
