/*
 * Looks up compressed files by key and decompresses them on demand. The constructor checks the key
 * order that find relies on for its binary search; get and serve both go through find and then
 * decompress, and serve adds URL decoding, fallback keys and a content type. Nothing is cached:
 * each successful call returns a newly built buffer, while the table itself holds only views of
 * storage owned elsewhere.
 */
#include "asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace qv {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Decodes one complete Brotli stream that must end exactly at the end of `compressed`.
std::optional<std::string> decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(compressed.size() * 4 + 64);
  std::size_t avail_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  for (;;) {
    // With no output space offered, the decoder keeps what it produces in its own buffer. The
    // inner loop must drain that buffer before the next call, or decoding could not go on; each
    // chunk is copied at once because it belongs to the decoder.
    std::size_t avail_out = 0;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, nullptr, nullptr);
    while (BrotliDecoderHasMoreOutput(state.get())) {
      std::size_t n = 0;
      const std::uint8_t* chunk = BrotliDecoderTakeOutput(state.get(), &n);
      out.append(reinterpret_cast<const char*>(chunk), n);
    }
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was passed in at the start, so a request for more input means the stream is
    // cut short. An empty input ends here too.
    return std::nullopt;  // damaged or cut short
  }
  if (avail_in != 0) return std::nullopt;  // trailing bytes after the stream
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a '%' that starts no valid escape stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text, so "%4" stays unchanged while "%41" becomes "A".
    // Decoding is a single pass: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool starts_with_bytes(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
  // The size test has to come first, because substr throws when its start lies past the end.
  return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

// The sv suffix keeps the length of literals that contain NUL bytes; as plain C strings they would
// end at the first one. "\x00" and "asm" are separate literals because the hex escape would
// otherwise swallow the "a". RIFF is a container shared with WAV, so WebP also needs its tag at
// offset 8; a WAV file falls through to its extension.
std::optional<std::string_view> sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
  if (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts_with_bytes(b, "\x00" "asm"sv)) return "application/wasm";
  return std::nullopt;
}

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Sorted by extension.
constexpr std::array kExtensionTypes{
    ExtensionType{"avif", "image/avif"},
    ExtensionType{"cjs", "text/javascript"},
    ExtensionType{"css", "text/css"},
    ExtensionType{"gif", "image/gif"},
    ExtensionType{"htm", "text/html"},
    ExtensionType{"html", "text/html"},
    ExtensionType{"ico", "image/x-icon"},
    ExtensionType{"jpeg", "image/jpeg"},
    ExtensionType{"jpg", "image/jpeg"},
    ExtensionType{"js", "text/javascript"},
    ExtensionType{"json", "application/json"},
    ExtensionType{"map", "application/json"},
    ExtensionType{"mjs", "text/javascript"},
    ExtensionType{"mp3", "audio/mpeg"},
    ExtensionType{"mp4", "video/mp4"},
    ExtensionType{"otf", "font/otf"},
    ExtensionType{"png", "image/png"},
    ExtensionType{"svg", "image/svg+xml"},
    ExtensionType{"ttf", "font/ttf"},
    ExtensionType{"txt", "text/plain"},
    ExtensionType{"wasm", "application/wasm"},
    ExtensionType{"wav", "audio/wav"},
    ExtensionType{"webm", "video/webm"},
    ExtensionType{"webmanifest", "application/manifest+json"},
    ExtensionType{"webp", "image/webp"},
    ExtensionType{"woff", "font/woff"},
    ExtensionType{"woff2", "font/woff2"},
    ExtensionType{"xml", "application/xml"},
};
// The binary search in asset_content_type silently misses entries if the list is out of order, so
// a misplaced line stops the build.
static_assert(std::is_sorted(kExtensionTypes.begin(), kExtensionTypes.end(),
                             [](const auto& a, const auto& b) { return a.extension < b.extension; }));

}  // namespace

// The bytes win over the name: a PNG stored as "/a.jpg" is "image/png". Otherwise only the part
// after the last dot of the last path segment counts, in lower case, so "/v1.2/app.min.JS" is
// looked up as "js" and "/v1.2/readme" has no extension.
std::string asset_content_type(std::string_view key, std::string_view bytes) {
  if (auto sniffed = sniff(bytes)) return std::string(*sniffed);
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    auto it = std::lower_bound(kExtensionTypes.begin(), kExtensionTypes.end(), ext,
                               [](const ExtensionType& e, const std::string& x) { return e.extension < x; });
    if (it != kExtensionTypes.end() && it->extension == ext) return std::string(it->type);
  }
  return "application/octet-stream";
}

AssetTable::AssetTable(std::span<const Entry> entries, std::span<const std::string_view> script_hashes)
    : entries_(entries), script_hashes_(script_hashes) {
  // The negated "less than" rejects equal neighbours as well as swapped ones. The message names
  // the second key of the failing pair.
  for (std::size_t i = 1; i < entries_.size(); ++i)
    if (!(entries_[i - 1].key < entries_[i].key))
      throw std::invalid_argument("asset keys must be sorted and unique: " + std::string(entries_[i].key));
}

const AssetTable::Entry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  // The pointer refers into the caller's span, not to a copy. lower_bound returns the first key
  // not below the wanted one, so equality still has to be checked.
  return it != entries_.end() && it->key == key ? &*it : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const Entry* entry = find(key);
  if (!entry) return std::nullopt;
  return decompress(entry->compressed);
}

std::optional<AssetTable::Served> AssetTable::serve(std::string_view url_path) const {
  std::string path = url_path.find('%') == std::string_view::npos ? std::string(url_path)
                                                                   : percent_decode(url_path);
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  // path is not empty here, which back() requires. "/docs" tries "/docs", "/docs.html",
  // "/docs/index.html" and "/index.html"; the last one lets an unknown path still open the entry
  // page.
  const std::string tries[] = {
      path,
      path + ".html",
      path.back() == '/' ? path + "index.html" : path + "/index.html",
      "/index.html",
  };
  for (const std::string& key : tries) {
    const Entry* entry = find(key);
    if (!entry) continue;
    auto bytes = decompress(entry->compressed);
    // A stream that fails to decode ends the search; later candidates are not tried in its place.
    if (!bytes) return std::nullopt;
    std::string type = asset_content_type(entry->key, *bytes);
    // The key returned is the one found, which can differ from the path requested.
    return Served{std::string(entry->key), std::move(*bytes), std::move(type)};
  }
  return std::nullopt;
}

std::vector<std::string_view> AssetTable::script_hashes_for(std::string_view page_key) const {
  std::vector<std::string_view> out(script_hashes_.begin(), script_hashes_.end());
  // The constructor leaves page_hashes_ empty, so this search finds nothing and the result is the
  // global list alone.
  auto it = std::lower_bound(page_hashes_.begin(), page_hashes_.end(), page_key,
                             [](const PageHashes& p, std::string_view k) { return p.page_key < k; });
  if (it != page_hashes_.end() && it->page_key == page_key)
    out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

}  // namespace qv
