// The embedded table against the built interface on disk, and a small packed folder for the tries and
// content types that the real interface does not (yet) exercise.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "asset_pack.hpp"
#include "asset_table.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// key -> bytes of every file of the built interface.
std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(QV_DIST_DIR))
    if (item.is_regular_file())
      out["/" + fs::relative(item.path(), QV_DIST_DIR).generic_string()] = read_file(item.path());
  return out;
}

// A table packed from a folder of its own; keeps the packed bytes alive.
struct PackedTable {
  qv::asset_pack::PackedFolder packed;
  std::vector<qv::AssetTable::Entry> entries;
  std::vector<std::string_view> hashes;
  std::optional<qv::AssetTable> table;

  explicit PackedTable(const fs::path& folder) : packed(qv::asset_pack::pack_folder(folder)) {
    for (const auto& f : packed.files) entries.push_back({f.key, f.compressed});
    for (const auto& h : packed.script_hashes) hashes.push_back(h);
    table.emplace(entries, hashes);
  }
};

class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() / ("qv-asset-test-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& rel, const std::string& bytes) const {
    const fs::path p = path_ / fs::u8path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

}  // namespace

TEST(AssetEmbedded, HoldsEveryFileOfTheBuiltInterfaceExactly) {
  const auto table = qv::embedded_asset_table();
  const auto files = dist_files();
  ASSERT_FALSE(files.empty());
  std::set<std::string> keys;
  for (const auto& e : table.entries()) keys.emplace(e.key);
  std::set<std::string> expected;
  for (const auto& [key, bytes] : files) expected.insert(key);
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(keys.count("/index.html"));
  for (const auto& [key, bytes] : files) {
    const auto got = table.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, bytes) << key;
  }
  EXPECT_TRUE(std::is_sorted(table.entries().begin(), table.entries().end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
}

TEST(AssetEmbedded, ExactLookupNeedsTheWholeKey) {
  const auto table = qv::embedded_asset_table();
  EXPECT_FALSE(table.get("index.html"));  // keys begin with "/"
  EXPECT_FALSE(table.get("/index.htm"));
  EXPECT_FALSE(table.get("/index.html/"));
  EXPECT_FALSE(table.get(""));
  EXPECT_FALSE(table.get("/"));
}

TEST(AssetEmbedded, EachScriptHashOccursOnceAndOnlyForScripts) {
  const auto table = qv::embedded_asset_table();
  std::multiset<std::string> hashes(table.script_hashes().begin(), table.script_hashes().end());
  const auto files = dist_files();
  std::map<std::string, std::size_t> script_bytes;  // scripts with the same bytes share a hash
  for (const auto& [key, bytes] : files)
    if (key.ends_with(".js")) ++script_bytes[bytes];
  std::size_t scripts = 0;
  for (const auto& [key, bytes] : files) {
    const std::string hash = qv::asset_pack::script_hash(bytes);
    if (key.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(hashes.count(hash), script_bytes[bytes]) << key;
    } else if (!script_bytes.count(bytes)) {
      EXPECT_EQ(hashes.count(hash), 0u) << key;
    }
  }
  EXPECT_EQ(hashes.size(), scripts);
  for (const auto& h : hashes) {
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
  }
  // Every page gets the global list (no page has a list of its own).
  const auto for_page = table.script_hashes_for("/index.html");
  EXPECT_EQ(std::multiset<std::string>(for_page.begin(), for_page.end()), hashes);
}

TEST(AssetEmbedded, ServeFallsBackToTheEntryPage) {
  const auto table = qv::embedded_asset_table();
  const std::string index = read_file(fs::path(QV_DIST_DIR) / "index.html");
  for (const char* path : {"", "/", "/index.html", "/index", "/nope", "/settings/profile", "/assets/",
                           "/assets/missing-AbCdEf12.js", "/assets/missing.css", "index.html", "/%zz"}) {
    SCOPED_TRACE(path);
    const auto served = table.serve(path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->content_type, "text/html");
    EXPECT_EQ(served->bytes, index);
  }
}

TEST(AssetEmbedded, ServesEveryFileUnderItsOwnKeyWithItsType) {
  const auto table = qv::embedded_asset_table();
  for (const auto& [key, bytes] : dist_files()) {
    SCOPED_TRACE(key);
    const auto served = table.serve(key);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, key);
    EXPECT_EQ(served->bytes, bytes);
    if (key.ends_with(".js")) {
      EXPECT_EQ(served->content_type, "text/javascript");
    } else if (key.ends_with(".css")) {
      EXPECT_EQ(served->content_type, "text/css");
    } else if (key.ends_with(".html")) {
      EXPECT_EQ(served->content_type, "text/html");
    }
  }
}

TEST(AssetEmbedded, TwoLookupsGiveEqualSeparateBuffers) {
  const auto table = qv::embedded_asset_table();
  std::string script;
  for (const auto& e : table.entries())
    if (e.key.ends_with(".js")) script = std::string(e.key);
  ASSERT_FALSE(script.empty()) << "the built interface has no script";
  auto first = table.serve(script);
  auto second = table.serve(script);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, second->bytes);
  EXPECT_NE(first->bytes.data(), second->bytes.data());
  first->bytes.assign(first->bytes.size(), 'x');  // changing one leaves the table and the other alone
  EXPECT_EQ(*table.get(script), second->bytes);
}

class AssetPacked : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    const std::string png = "\x89PNG\r\n\x1a\n"s + std::string(64, '\0');
    folder_->write("index.html", "<!doctype html><title>entry</title>");
    folder_->write("about.html", "<p>about</p>");
    folder_->write("docs/index.html", "<p>docs</p>");
    folder_->write("assets/app-x1.js", "export const a = 1;\n");
    folder_->write("assets/worker.mjs", "self.onmessage = () => {};\n");
    folder_->write("assets/style.css", "body{margin:0}");
    folder_->write("assets/logo.png", png);
    folder_->write("assets/logo-named-as.bin", png);
    folder_->write("assets/photo.jpg", "\xff\xd8\xff\xe0"s + std::string(32, 'j'));
    folder_->write("assets/anim.gif", "GIF89a" + std::string(32, 'g'));
    folder_->write("assets/pic.webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s + std::string(16, 'w'));
    folder_->write("assets/favicon.ico", "\x00\x00\x01\x00\x01\x00"s + std::string(16, 'i'));
    folder_->write("assets/ort.wasm", "\x00" "asm\x01\x00\x00\x00"s);
    folder_->write("assets/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    folder_->write("assets/data.json", "{\"a\":1}");
    folder_->write("assets/font.woff2", "wOF2" + std::string(16, 'f'));
    folder_->write("assets/notes.txt", "plain");
    folder_->write("assets/blob.unknownext", "???");
    folder_->write("assets/二维码.png", png);
    folder_->write("assets/empty.js", "");
    table_ = new PackedTable(folder_->path());
  }
  static void TearDownTestSuite() {
    delete table_;
    delete folder_;
  }
  const qv::AssetTable& table() { return *table_->table; }

  static inline TempFolder* folder_ = nullptr;
  static inline PackedTable* table_ = nullptr;
};

TEST_F(AssetPacked, FourTriesInOrder) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/about", "/about.html"},
      {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"docs", "/docs/index.html"},
      {"/assets/app-x1.js", "/assets/app-x1.js"},
      {"/assets/app-x2.js", "/index.html"},  // a script path without entry: the entry page
      {"/assets/%E4%BA%8C%E7%BB%B4%E7%A0%81.png", "/assets/二维码.png"},
      {"/no/such/page", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto served = table().serve(c.path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->bytes, *table().get(c.key));
  }
}

TEST_F(AssetPacked, ContentTypesFromLeadingBytesThenExtension) {
  struct Case {
    const char* key;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/app-x1.js", "text/javascript"},
      {"/assets/worker.mjs", "text/javascript"},
      {"/assets/empty.js", "text/javascript"},
      {"/assets/style.css", "text/css"},
      {"/assets/logo.png", "image/png"},
      {"/assets/logo-named-as.bin", "image/png"},
      {"/assets/photo.jpg", "image/jpeg"},
      {"/assets/anim.gif", "image/gif"},
      {"/assets/pic.webp", "image/webp"},
      {"/assets/favicon.ico", "image/x-icon"},
      {"/assets/ort.wasm", "application/wasm"},
      {"/assets/icon.svg", "image/svg+xml"},
      {"/assets/data.json", "application/json"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/notes.txt", "text/plain"},
      {"/assets/blob.unknownext", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto served = table().serve(c.key);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
  }
  EXPECT_EQ(qv::asset_content_type("/A/B.JS", "x"), "text/javascript");
  EXPECT_EQ(qv::asset_content_type("/noext", ""), "application/octet-stream");
  EXPECT_EQ(qv::asset_content_type("/dir.js/file", "x"), "application/octet-stream");
}

TEST_F(AssetPacked, HashesOnlyForJsFiles) {
  EXPECT_EQ(table_->packed.script_hashes.size(), 2u);  // app-x1.js and empty.js; not worker.mjs
  // Digests checked with `openssl dgst -sha256 -binary | base64`.
  const std::set<std::string> hashes(table_->packed.script_hashes.begin(), table_->packed.script_hashes.end());
  EXPECT_EQ(hashes, (std::set<std::string>{"'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='",
                                           "'sha256-A37NHbOMIwwkh4fmD9e/wMsBAbGHtZU1tudIO+di01A='"}));
}

TEST(AssetTableData, DamagedOrTruncatedStreamsGiveNothing) {
  const std::string good = qv::asset_pack::compress(std::string(5000, 'a') + "tail");
  const std::string truncated = good.substr(0, good.size() - 1);
  const std::string trailing = good + "x";
  const std::string garbage = "\xff\xff\xff\xff not brotli";
  const qv::AssetTable::Entry entries[] = {
      {"/good", good}, {"/index.html", garbage}, {"/trailing", trailing}, {"/truncated", truncated}};
  const qv::AssetTable table(entries, {});
  EXPECT_EQ(table.get("/good"), std::string(5000, 'a') + "tail");
  EXPECT_FALSE(table.get("/truncated"));
  EXPECT_FALSE(table.get("/trailing"));
  EXPECT_FALSE(table.get("/index.html"));
  EXPECT_FALSE(table.serve("/nope"));  // the entry page itself cannot be read: the load fails
}

TEST(AssetTableData, EntriesMustBeSortedAndUnique) {
  const qv::AssetTable::Entry unsorted[] = {{"/b", ""}, {"/a", ""}};
  const qv::AssetTable::Entry duplicate[] = {{"/a", ""}, {"/a", ""}};
  EXPECT_THROW(qv::AssetTable(unsorted, {}), std::invalid_argument);
  EXPECT_THROW(qv::AssetTable(duplicate, {}), std::invalid_argument);
  const qv::AssetTable empty({}, {});
  EXPECT_FALSE(empty.serve("/"));
}
