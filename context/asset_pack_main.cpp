// Build-time generator of the embedded asset table.
//
//   qv_asset_pack <built interface folder> <output folder>
//
// Writes into the output folder:
//   assets.bin          every file's Brotli stream, back to back
//   assets.S            assembles assets.bin into the program (.incbin) as qv_asset_blob
//   asset_index.cpp     keys, offsets and lengths into the blob, the script-hash list, and
//                       qv::embedded_asset_table()
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "asset_pack.hpp"

namespace fs = std::filesystem;

namespace {

// A C++ string literal; every byte outside plain printable ASCII becomes a three-digit octal escape.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string asm_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_file(const fs::path& path, const std::string& bytes) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <built interface folder> <output folder>\n", argv[0]);
    return 2;
  }
  try {
    const fs::path dist = argv[1];
    const fs::path out_dir = argv[2];
    if (!fs::is_directory(dist))
      throw std::runtime_error("the built web interface is missing at " + dist.string() +
                               ": build it first (cd web && npx vite build)");
    fs::create_directories(out_dir);

    const auto packed = qv::asset_pack::pack_folder(dist);

    std::string blob;
    std::ostringstream index;
    index << "// Generated from the built web interface. Do not edit.\n"
             "#include \"asset_table.hpp\"\n\n"
             "extern \"C\" const char qv_asset_blob[];\n\n"
             "namespace qv {\n"
             "namespace {\n\n";
    if (!packed.files.empty()) {
      index << "const AssetTable::Entry kEntries[] = {\n";
      for (const auto& file : packed.files) {
        index << "    {std::string_view(" << cpp_literal(file.key) << ", " << file.key.size()
              << "), std::string_view(qv_asset_blob + " << blob.size() << ", " << file.compressed.size()
              << ")},\n";
        blob += file.compressed;
      }
      index << "};\n\n";
    }
    if (!packed.script_hashes.empty()) {
      index << "const std::string_view kScriptHashes[] = {\n";
      for (const auto& hash : packed.script_hashes) index << "    " << cpp_literal(hash) << ",\n";
      index << "};\n\n";
    }
    index << "}  // namespace\n\n"
             "AssetTable embedded_asset_table() {\n"
             "  return AssetTable("
          << (packed.files.empty() ? "std::span<const AssetTable::Entry>{}" : "kEntries") << ", "
          << (packed.script_hashes.empty() ? "std::span<const std::string_view>{}" : "kScriptHashes")
          << ");\n}\n\n}  // namespace qv\n";

    const fs::path blob_path = fs::absolute(out_dir / "assets.bin");
    std::string assembly =
        "// Generated from the built web interface. Do not edit.\n"
        "  .section .rodata.qv_assets,\"a\",@progbits\n"
        "  .balign 16\n"
        "  .globl qv_asset_blob\n"
        "  .type qv_asset_blob, @object\n"
        "qv_asset_blob:\n"
        "  .incbin " + asm_string(blob_path.string()) + "\n"
        "  .byte 0\n"
        "  .size qv_asset_blob, . - qv_asset_blob\n"
        "  .section .note.GNU-stack,\"\",@progbits\n";

    write_file(blob_path, blob);
    write_file(out_dir / "asset_index.cpp", index.str());
    write_file(out_dir / "assets.S", assembly);
    std::printf("asset table: %zu files, %zu script hashes, %zu compressed bytes\n", packed.files.size(),
                packed.script_hashes.size(), blob.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_asset_pack: %s\n", e.what());
    return 1;
  }
}
