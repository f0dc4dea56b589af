// Prints the size of the embedded asset table against the built interface folder, and the time to
// look up and decompress the largest script (median of repeated serves).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "asset_table.hpp"

namespace fs = std::filesystem;

// Totals the built interface folder, then decompresses the table's entries one by one to total
// both sizes and find the largest .js entry, and last times repeated serves of that script. The
// key and size found in the table pass drive the timing loop, so that pass has to come first. A
// damaged entry, or a serve that fails or returns another size, ends the run with exit code 1.
int main() {
  const qv::AssetTable table = qv::embedded_asset_table();

  std::uintmax_t dist_bytes = 0;
  std::size_t dist_files = 0;
  for (const auto& item : fs::recursive_directory_iterator(QV_DIST_DIR)) {
    if (!item.is_regular_file()) continue;
    dist_bytes += item.file_size();
    ++dist_files;
  }

  std::size_t embedded_bytes = 0, decompressed_bytes = 0;
  std::string largest_script;
  std::size_t largest_script_size = 0;
  for (const auto& entry : table.entries()) {
    embedded_bytes += entry.compressed.size();
    const auto bytes = table.get(entry.key);
    if (!bytes) {
      // The key is printed by explicit length, so it needs no terminating null.
      std::fprintf(stderr, "damaged entry %.*s\n", static_cast<int>(entry.key.size()), entry.key.data());
      return 1;
    }
    decompressed_bytes += bytes->size();
    // With >= the later of two equal scripts wins and even a zero-byte script is taken, so
    // largest_script stays empty only when no key ends in .js.
    if (entry.key.ends_with(".js") && bytes->size() >= largest_script_size) {
      largest_script = std::string(entry.key);
      largest_script_size = bytes->size();
    }
  }

  std::printf("built interface (dist): %zu files, %ju bytes\n", dist_files, dist_bytes);
  std::printf("embedded table:         %zu entries, %zu compressed bytes (%.1f%% of dist), %zu bytes decompressed\n",
              table.entries().size(), embedded_bytes,
              dist_bytes ? 100.0 * static_cast<double>(embedded_bytes) / static_cast<double>(dist_bytes) : 0.0,
              decompressed_bytes);
  std::printf("script hashes:          %zu\n", table.script_hashes().size());
  if (largest_script.empty()) {
    std::printf("no script in the table\n");
    return 0;
  }

  // An odd count gives a true middle sample: 201 / 2 is index 100, with 100 samples on each side.
  const int runs = 201;
  std::vector<double> micros;
  micros.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto served = table.serve(largest_script);
    const auto t1 = std::chrono::steady_clock::now();
    // Checked after t1, so the comparison is not part of the measured time.
    if (!served || served->bytes.size() != largest_script_size) return 1;
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("largest script %s (%zu bytes): lookup + decompression median %.1f us (min %.1f, max %.1f, %d runs)\n",
              largest_script.c_str(), largest_script_size, micros[micros.size() / 2], micros.front(),
              micros.back(), runs);
  return 0;
}
