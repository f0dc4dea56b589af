/*
 * Walks a folder, then reads, compresses and hashes its files on several threads and returns the
 * entries in key order. pack_folder fixes that order first and gives each file its own slot; the
 * workers then take files by size and write each result to the matching slot, so the output
 * doesn't depend on which thread finishes when. The first failure caught is kept and rethrown
 * after the threads are joined.
 */
#include "asset_pack.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qv::asset_pack {
namespace fs = std::filesystem;

namespace {

// Small files are compressed at the best quality; larger ones (the speech runtime's WebAssembly
// module) at levels that take seconds instead of minutes and lose only a few percent.
int quality_for(std::size_t size) {
  if (size <= (1u << 20)) return BROTLI_MAX_QUALITY;
  if (size <= (8u << 20)) return 9;
  return 7;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

}  // namespace

bool is_script_key(std::string_view key) {
  return key.size() >= 3 && key.substr(key.size() - 3) == ".js";
}

std::string script_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // Base64 turns each 3 bytes into 4 characters, padded, and EVP_EncodeBlock adds a NUL that its
  // return value leaves out. A 32-byte digest gives n = 44.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string compress(std::string_view bytes) {
  const int quality = quality_for(bytes.size());
  std::size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (out_size == 0) out_size = bytes.size() + (bytes.size() >> 2) + 1024;  // bound overflowed
  std::string out(out_size, '\0');
  // out_size goes in as the capacity of out and comes back as the stream's length, hence the
  // resize below.
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(out_size);
  return out;
}

PackedFolder pack_folder(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink, ec);
  if (ec) throw std::runtime_error("cannot read folder " + folder.string() + ": " + ec.message());
  for (const auto& item : it) {
    if (!item.is_regular_file()) continue;
    const std::string rel = fs::relative(item.path(), folder).generic_string();
    found.emplace_back("/" + rel, item.path());
  }
  // Byte order of the keys, which AssetTable's constructor insists on and its binary search needs.
  std::sort(found.begin(), found.end());

  PackedFolder out;
  out.files.resize(found.size());
  std::vector<std::string> hashes(found.size());

  // Largest files first so that the slowest one starts at once.
  std::vector<std::size_t> order(found.size());
  std::vector<std::uintmax_t> sizes(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    order[i] = i;
    // With ec, a failing file_size returns the largest uintmax_t instead of throwing, so such a
    // file merely sorts to the front.
    sizes[i] = fs::file_size(found[i].second, ec);
  }
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return sizes[a] > sizes[b]; });

  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&] {
    // fetch_add gives each position to one thread, and out.files and hashes already have their
    // full size, so the slots need no lock.
    for (std::size_t n; (n = next.fetch_add(1)) < order.size();) {
      const std::size_t i = order[n];
      try {
        const std::string bytes = read_file(found[i].second);
        PackedFile& file = out.files[i];
        file.key = found[i].first;
        file.original_size = bytes.size();
        file.compressed = compress(bytes);
        if (is_script_key(file.key)) hashes[i] = script_hash(bytes);
      } catch (...) {
        // An exception leaving a std::thread's function would end the program, so it is parked
        // here; the remaining files are still processed.
        std::lock_guard lock(failure_lock);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  // hardware_concurrency may return 0, which the clamp raises to 1. The calling thread works too,
  // so t starts at 1: with 3 files and 8 cores, two threads are started.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < workers && t < order.size(); ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);

  for (auto& h : hashes)
    if (!h.empty()) out.script_hashes.push_back(std::move(h));
  return out;
}

}  // namespace qv::asset_pack
