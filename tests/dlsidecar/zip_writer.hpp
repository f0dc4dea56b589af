/*
 * Builds ZIP archives in memory, so that a test controls each entry's method, name, mode and
 * faults. make_zip compresses each item, appends its local header and data to the output, and
 * collects the matching central directory record in a second string, which goes after the last
 * entry and before the end record. first_entry_data goes the other way, from the end record back
 * to the compressed bytes, which can be fed in again as a precompressed item.
 */
#pragma once
// A small ZIP writer for test fixtures: every method the installer accepts, raw names, Unix
// modes and links, and deliberate faults (bad CRC, the encrypted flag, unknown methods).
#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

// These are the method ids of the ZIP format and are written into the headers unchanged.
enum ZipMethod : std::uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
  kXz = 95,
};

struct ZipItem {
  std::string name;
  std::string data;
  std::uint16_t method = kStored;
  std::uint32_t mode = 0;  // full st_mode (type and permission bits); 0: no Unix mode recorded
  bool bad_crc = false;
  bool encrypted_flag = false;
  // Already compressed data (for methods made by another tool); then `data` is the plain text.
  std::string precompressed = {};
  // A flag of its own, so that an empty `precompressed` can still be used as the entry's data.
  bool use_precompressed = false;
};

// `flags` is the entry's general purpose flag word; a method that needs a bit there sets it, so
// this must run before the headers are written.
inline std::string compress(std::uint16_t method, const std::string& in, std::uint16_t& flags) {
  if (method == kStored) return in;
  if (method == kDeflate) {
    z_stream zs{};
    // Negative window bits give a raw deflate stream without the zlib header and trailer, as ZIP
    // entries require.
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, because the single Z_FINISH call below must end the stream;
    // anything else throws.
    std::string out(deflateBound(&zs, in.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }
  if (method == kBzip2) {
    // bzip2 asks for 1% more than the input plus 600 bytes: 1000 bytes of input get a buffer of
    // 1610.
    unsigned int len = static_cast<unsigned int>(in.size() * 1.01 + 600);
    std::string out(len, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()), 9, 0,
                                 0) != BZ_OK)
      throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
  }
  if (method == kXz) {
    std::string out(lzma_stream_buffer_bound(in.size()), '\0');
    size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
      throw std::runtime_error("xz");
    out.resize(pos);
    return out;
  }
  if (method == kLzma) {
    // ZIP's LZMA: version (2 bytes), properties size (2 bytes), 5 property bytes, raw stream
    // ending with an end marker (flag bit 1).
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&s, &opt) != LZMA_OK) throw std::runtime_error("lzma");
    // The buffer is never enlarged; if the output did not fit, lzma_code would stop with an error
    // and the check after the loop would throw.
    std::string out(in.size() + in.size() / 2 + 1024, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(in.data());
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    lzma_ret r;
    while ((r = lzma_code(&s, LZMA_FINISH)) == LZMA_OK) {
    }
    if (r != LZMA_STREAM_END) throw std::runtime_error("lzma");
    out.resize(s.total_out);
    lzma_end(&s);
    std::string zip;
    zip += '\x10';
    zip += '\x02';
    // The properties size, 5, with its low byte first.
    zip += '\x05';
    zip += '\x00';
    zip += out.substr(0, 5);   // properties
    // The encoder writes the .lzma file header of 13 bytes; ZIP has no place for its size field,
    // so bytes 5 to 12 are dropped.
    zip += out.substr(13);     // after properties (5) and size (8)
    flags |= 2;
    return zip;
  }
  if (method == kZstd) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
  }
  // Any other method: the bytes as they are (the reader must refuse the method first).
  return in;
}

// Low byte first, as in all ZIP number fields; put32 builds on this, so 0x04034B50 comes out as 50
// 4B 03 04.
inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// Builds the archive bytes.
inline std::string make_zip(const std::vector<ZipItem>& items) {
  std::string out, central;
  for (const auto& it : items) {
    std::uint16_t flags = 0x0800;  // names in UTF-8
    std::string comp = it.use_precompressed ? it.precompressed : compress(it.method, it.data, flags);
    // Only the flag is set; the data stays unencrypted.
    if (it.encrypted_flag) flags |= 1;
    std::uint32_t crc = static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size())));
    // XOR with a nonzero value always changes the checksum. Both headers get the same wrong value,
    // so they agree with each other and only the data contradicts them.
    if (it.bad_crc) crc ^= 0xDEADBEEF;
    // Taken before the local header is appended, since the central record must point at that
    // header's first byte.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    std::uint16_t version_needed = it.method == kLzma ? 63 : 20;
    out += "PK\x03\x04";
    put16(out, version_needed);
    put16(out, flags);
    put16(out, it.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(comp.size()));
    put32(out, static_cast<std::uint32_t>(it.data.size()));
    put16(out, static_cast<std::uint32_t>(it.name.size()));
    put16(out, 0);
    out += it.name;
    out += comp;

    central += "PK\x01\x02";
    // The high byte names the system that made the entry; 3 is Unix and tells a reader that the
    // upper half of the external attributes holds a mode. Without a mode it stays 0.
    put16(central, it.mode != 0 ? (3u << 8) | 63 : 63);
    put16(central, version_needed);
    put16(central, flags);
    put16(central, it.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(comp.size()));
    put32(central, static_cast<std::uint32_t>(it.data.size()));
    put16(central, static_cast<std::uint32_t>(it.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The Unix mode fills the upper 16 bits: a regular file with 0644 has mode 0x81A4, giving
    // 0x81A40000.
    std::uint32_t external = it.mode << 16;
    // The DOS directory bit follows from the trailing slash in the name alone, whatever the mode
    // says.
    if (!it.name.empty() && it.name.back() == '/') external |= 0x10;
    put32(central, external);
    put32(central, offset);
    central += it.name;
  }
  // Must be read before the central directory is appended, as the end record stores where it
  // starts.
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(items.size()));
  put16(out, static_cast<std::uint32_t>(items.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// Replaces an existing file. The parent folder must exist, because opening a stream creates none.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The compressed bytes of the first entry of an archive made by another tool (for Deflate64).
inline std::string first_entry_data(const std::string& zip) {
  // The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the result.
  auto u16 = [&](std::size_t p) { return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[p]) | (static_cast<unsigned char>(zip[p + 1]) << 8)); };
  auto u32 = [&](std::size_t p) { return u16(p) | (u16(p + 2) << 16); };
  // Searched from the back because the end record closes the archive. The input must be a complete
  // archive, as the offsets are used unchecked.
  std::size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  std::size_t cd = u32(eocd + 16);
  // Size and offset come from the central record, since a streaming tool may leave the local
  // header's sizes zero.
  std::uint32_t csize = u32(cd + 20);
  std::uint32_t local = u32(cd + 42);
  // The local header is 30 fixed bytes, then name and extra field, whose lengths are at 26 and 28:
  // at offset 0 with a 5-byte name and no extra field, data starts at 35.
  std::size_t data = local + 30 + u16(local + 26) + u16(local + 28);
  return zip.substr(data, csize);
}

}  // namespace qv::test
