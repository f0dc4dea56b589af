/*
 * Reads ZIP structure through a file descriptor with positioned reads, and decodes Deflate64 data.
 * read_central_directory finds the end record in the file's tail, loads the directory in one piece
 * and turns it into ZipEntryInfo records; entry_data_offset then takes one record and finds its
 * data through the local header. That offset and the entry's compressed size are what inflate64
 * needs: its Inflater64 pulls bytes through a read buffer, rebuilds the output in a 64 KiB window
 * and hands it to the sink in pieces. Malformed input and failed reads end in ZipFormatError.
 */
#include "zip_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qv::sidecar {

namespace {

// Signatures are written as u32 returns them, low byte first: the file bytes 50 4b 05 06 read as
// 0x06054b50.
constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;

[[noreturn]] void bad(const std::string& what) { throw ZipFormatError("invalid Zip archive: " + what); }

// ZIP numbers are little-endian and may lie at odd addresses, so these helpers build them byte by
// byte. They check no bounds; the caller must know the bytes are there.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// Fills the whole buffer or throws. pread may return fewer bytes than asked, so the loop continues
// from done; it also leaves the descriptor's own file position unchanged.
void read_at(int fd, std::uint64_t offset, void* buf, std::size_t len) {
  auto* out = static_cast<std::uint8_t*>(buf);
  std::size_t done = 0;
  while (done < len) {
    ssize_t r = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ZipFormatError(std::string("read failed: ") + std::strerror(errno));
    }
    if (r == 0) bad("unexpected end of file");
    done += static_cast<std::size_t>(r);
  }
}

}  // namespace

std::uint32_t ZipEntryInfo::unix_mode() const {
  // The high byte of made_by names the host system, and only Unix-like hosts keep a mode in the
  // upper half of external_attr. For example, made_by 0x031E gives host 3, and external_attr
  // 0x81A40000 gives 0x81A4, which is octal 100644.
  unsigned host = made_by >> 8;
  if (host != 3 && host != 19) return 0;  // Unix, OS X
  return external_attr >> 16;
}

std::vector<ZipEntryInfo> read_central_directory(int fd, std::uint64_t file_size) {
  if (file_size < 22) bad("Could not find central directory end");
  // The end record is 22 bytes plus a comment whose length is a 16-bit field, so it must start
  // within the last 22 + 65535 bytes.
  std::uint64_t tail_len = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::vector<std::uint8_t> tail(tail_len);
  read_at(fd, file_size - tail_len, tail.data(), tail.size());
  std::int64_t at = -1;
  // Searches backwards, so the signature nearest the end of the file wins. Starting 22 bytes
  // before the end keeps the fixed fields read below inside tail.
  for (std::int64_t i = static_cast<std::int64_t>(tail_len) - 22; i >= 0; --i) {
    if (u32(&tail[i]) == kEocdSig) {
      at = i;
      break;
    }
  }
  if (at < 0) bad("Could not find central directory end");
  const std::uint8_t* e = &tail[at];
  std::uint64_t eocd_pos = file_size - tail_len + static_cast<std::uint64_t>(at);
  std::uint64_t count = u16(e + 10);
  std::uint64_t cd_size = u32(e + 12);
  std::uint64_t cd_offset = u32(e + 16);
  bool zip64 = false;
  // A zip64 locator, if there is one, takes the 20 bytes right before the end record. Its 64-bit
  // record then replaces the count, size and offset, which the short fields cannot hold for large
  // archives.
  if (eocd_pos >= 20) {
    std::uint8_t loc[20];
    read_at(fd, eocd_pos - 20, loc, sizeof loc);
    if (u32(loc) == kZip64LocatorSig) {
      std::uint64_t z_off = u64(loc + 8);
      if (z_off + 56 > file_size) bad("zip64 end of central directory out of range");
      std::uint8_t z[56];
      read_at(fd, z_off, z, sizeof z);
      if (u32(z) != kZip64EocdSig) bad("invalid zip64 end of central directory");
      count = u64(z + 32);
      cd_size = u64(z + 40);
      cd_offset = u64(z + 48);
      zip64 = true;
    }
  }
  // Data placed before the archive (a self-extracting stub) shifts every offset.
  std::uint64_t shift = 0;
  // The directory should end where the end record starts, so a gap shows how much was put in
  // front. With offset 1000, size 200 and the end record at 1700, shift is 500.
  if (!zip64 && cd_offset + cd_size < eocd_pos) shift = eocd_pos - (cd_offset + cd_size);
  // The first test keeps the subtraction in the second from wrapping. Together they also limit the
  // buffer allocated next to the size of the file.
  if (cd_offset + shift > file_size || cd_size > file_size - (cd_offset + shift)) bad("central directory out of range");
  std::vector<std::uint8_t> cd(static_cast<std::size_t>(cd_size));
  if (cd_size > 0) read_at(fd, cd_offset + shift, cd.data(), cd.size());

  std::vector<ZipEntryInfo> out;
  std::size_t p = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // count comes from the file, so the fixed 46 bytes are checked before they are read. A count
    // that is too high runs out of directory here instead of reading past cd.
    if (p + 46 > cd.size() || u32(&cd[p]) != kCentralSig) bad("invalid central directory header");
    const std::uint8_t* h = &cd[p];
    ZipEntryInfo info;
    info.made_by = u16(h + 4);
    info.flags = u16(h + 8);
    info.method = u16(h + 10);
    info.crc32 = u32(h + 16);
    info.compressed_size = u32(h + 20);
    info.uncompressed_size = u32(h + 24);
    std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
    info.external_attr = u32(h + 38);
    info.local_offset = u32(h + 42);
    // Covers the name, extra field and comment, so the name copy and the extra field walk below
    // stay inside cd.
    if (p + 46 + name_len + extra_len + comment_len > cd.size()) bad("central directory entry out of range");
    info.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // Zip64 extra field: the values stored as all-ones come from here, in this order.
    const std::uint8_t* x = h + 46 + name_len;
    std::size_t xp = 0;
    while (xp + 4 <= extra_len) {
      std::uint16_t id = u16(x + xp), len = u16(x + xp + 2);
      if (xp + 4 + len > extra_len) break;
      if (id == 0x0001) {
        const std::uint8_t* f = x + xp + 4;
        std::size_t fp = 0;
        // Takes the next 8-byte value of the field. Only values that need it are stored, so if
        // just compressed_size is all-ones, the first 8 bytes belong to it and not to
        // uncompressed_size.
        auto take = [&](std::uint64_t& v) {
          if (fp + 8 > len) bad("invalid zip64 extra field");
          v = u64(f + fp);
          fp += 8;
        };
        if (info.uncompressed_size == 0xFFFFFFFFu) take(info.uncompressed_size);
        if (info.compressed_size == 0xFFFFFFFFu) take(info.compressed_size);
        if (info.local_offset == 0xFFFFFFFFu) take(info.local_offset);
      }
      xp += 4 + len;
    }
    // Added only after the zip64 values are in; shifting earlier would hide the all-ones mark.
    info.local_offset += shift;
    if (info.local_offset >= file_size) bad("local header offset out of range");
    out.push_back(std::move(info));
    p += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

// The local header has its own name and extra lengths, and the extra length may differ from the
// central one, so both are read here. With a header at 100, a 9-byte name and 28 extra bytes, the
// data starts at 100 + 30 + 9 + 28 = 167.
std::uint64_t entry_data_offset(int fd, const ZipEntryInfo& e) {
  std::uint8_t h[30];
  read_at(fd, e.local_offset, h, sizeof h);
  if (u32(h) != kLocalSig) bad("invalid local file header");
  return e.local_offset + 30 + u16(h + 26) + u16(h + 28);
}

// ---- Deflate64 ------------------------------------------------------------------------------
// Deflate with a 64 KiB window, length code 285 carrying 16 extra bits, and distance codes 30
// and 31. Decoded canonically, one bit at a time, which is plenty for the rare entry using it.

namespace {

constexpr int kMaxBits = 15;

// A canonical code: count[n] is how many symbols have n-bit codes, and symbol lists the symbols by
// code length, then by value. The codes themselves follow from this and are not stored.
struct Huffman {
  std::int16_t count[kMaxBits + 1];
  std::int16_t symbol[320];
};

// Decoder for one stream, used for a single run(). It holds the sink by reference, so the caller's
// function must outlive it.
class Inflater64 {
 public:
  Inflater64(int fd, std::uint64_t offset, std::uint64_t size,
             const std::function<void(const std::uint8_t*, std::size_t)>& sink)
      : fd_(fd), pos_(offset), left_(size), sink_(sink), window_(65536) {}

  void run() {
    int last;
    do {
      // Bits come lowest first: a first byte of 0x05 gives last = 1 and type = 2, a final dynamic
      // block.
      last = static_cast<int>(bits(1));
      int type = static_cast<int>(bits(2));
      if (type == 0) stored();
      else if (type == 1) fixed();
      else if (type == 2) dynamic();
      else bad("invalid block type");
    } while (!last);
    // put() passes on full windows only, so the remainder is delivered here.
    if (wpos_ > 0) sink_(window_.data(), wpos_);
  }

 private:
  // Refills from the file but never beyond the entry's compressed size, so a damaged stream cannot
  // run on into the bytes that follow.
  std::uint8_t next_byte() {
    if (bufpos_ == buflen_) {
      if (left_ == 0) bad("unexpected end of compressed data");
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, sizeof buf_));
      read_at(fd_, pos_, buf_, want);
      pos_ += want;
      left_ -= want;
      bufpos_ = 0;
      buflen_ = want;
    }
    return buf_[bufpos_++];
  }

  // Returns the next need bits, the first one read lowest. Bytes are fetched only when required,
  // so fewer than 8 unread bits remain afterwards; stored() depends on that.
  std::uint32_t bits(int need) {
    std::uint64_t val = bitbuf_;
    while (bitcnt_ < need) {
      val |= static_cast<std::uint64_t>(next_byte()) << bitcnt_;
      bitcnt_ += 8;
    }
    bitbuf_ = val >> need;
    bitcnt_ -= need;
    return static_cast<std::uint32_t>(val & ((1ull << need) - 1));
  }

  void put(std::uint8_t b) {
    window_[wpos_++] = b;
    ++total_;
    // The bytes stay in the window after delivery, because later matches may still copy from them
    // until they are overwritten.
    if (wpos_ == window_.size()) {
      sink_(window_.data(), wpos_);
      wpos_ = 0;
    }
  }

  void stored() {
    // A stored block starts on a byte boundary, so the leftover bits of the current byte are
    // dropped. Its length comes twice, the second time inverted: 0x0005 goes with 0xFFFA.
    bitbuf_ = 0;
    bitcnt_ = 0;
    std::uint32_t len = next_byte();
    len |= static_cast<std::uint32_t>(next_byte()) << 8;
    std::uint32_t nlen = next_byte();
    nlen |= static_cast<std::uint32_t>(next_byte()) << 8;
    if (len != (~nlen & 0xFFFFu)) bad("stored block length mismatch");
    while (len--) put(next_byte());
  }

  // Reads one bit per step; first is the lowest code of the current length and index the place of
  // its symbol. With lengths 1, 2, 2 for A, B, C, the bits 1, 0 miss at length 1, then reach code
  // 2 with first 2 and index 1, giving symbol[1], which is B.
  int decode(const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>(bits(1));
      int count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    bad("invalid Huffman code");
  }

  // Builds the table from n code lengths, 0 meaning unused. Returns 0 for a complete code, a
  // negative number if there are too many codes and a positive one if some are left over. A table
  // with no codes also returns 0, and decode() then throws if it is used.
  static int construct(Huffman& h, const std::int16_t* length, int n) {
    for (int len = 0; len <= kMaxBits; ++len) h.count[len] = 0;
    for (int s = 0; s < n; ++s) h.count[length[s]]++;
    if (h.count[0] == n) return 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= h.count[len];
      if (left < 0) return left;
    }
    std::int16_t offs[kMaxBits + 1];
    offs[1] = 0;
    // offs[len] is where the symbols of that length begin; filling in symbol order below gives the
    // canonical order.
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = static_cast<std::int16_t>(offs[len] + h.count[len]);
    for (int s = 0; s < n; ++s) {
      if (length[s] != 0) h.symbol[offs[length[s]]++] = static_cast<std::int16_t>(s);
    }
    return left;
  }

  void codes(const Huffman& lencode, const Huffman& distcode) {
    static const std::uint16_t lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
    static const std::uint8_t lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
    static const std::uint32_t dbase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                            49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                            2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
    static const std::uint8_t dext[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                          7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
    while (true) {
      int symbol = decode(lencode);
      if (symbol < 256) {
        put(static_cast<std::uint8_t>(symbol));
        continue;
      }
      if (symbol == 256) return;
      symbol -= 257;
      // The fixed table also has codes for symbols 286 and 287, which stand for no length.
      if (symbol >= 29) bad("invalid length code");
      // The extra bits of the length come before the distance code. Symbol 266 becomes index 9, so
      // base 13 plus one bit gives 13 or 14.
      std::uint32_t len = lbase[symbol] + bits(lext[symbol]);
      int dsym = decode(distcode);
      if (dsym < 0 || dsym >= 32) bad("invalid distance code");
      std::uint32_t dist = dbase[dsym] + bits(dext[dsym]);
      // total_ rules out copying from before the first output byte, where the window holds only
      // its initial zeros. A distance of exactly 65536 is allowed and reaches the oldest byte, the
      // one about to be overwritten.
      if (dist > total_ || dist > window_.size()) bad("invalid distance too far back");
      while (len--) put(window_[(wpos_ + window_.size() - dist) % window_.size()]);
    }
  }

  void fixed() {
    static Huffman lencode, distcode;
    // The fixed tables do not depend on the input, so this static initializer builds them once for
    // later blocks to share.
    static bool built = [] {
      std::int16_t lengths[288];
      int s = 0;
      for (; s < 144; ++s) lengths[s] = 8;
      for (; s < 256; ++s) lengths[s] = 9;
      for (; s < 280; ++s) lengths[s] = 7;
      for (; s < 288; ++s) lengths[s] = 8;
      construct(lencode, lengths, 288);
      for (s = 0; s < 32; ++s) lengths[s] = 5;
      construct(distcode, lengths, 32);
      return true;
    }();
    (void)built;
    codes(lencode, distcode);
  }

  void dynamic() {
    static const std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int nlen = static_cast<int>(bits(5)) + 257;
    int ndist = static_cast<int>(bits(5)) + 1;
    int ncode = static_cast<int>(bits(4)) + 4;
    if (nlen > 286 + 2 || ndist > 32) bad("invalid dynamic block header");
    // The largest header gives 288 + 32 = 320 lengths. The zeros matter too: code lengths the
    // block does not send count as unused.
    std::int16_t lengths[320] = {};
    for (int i = 0; i < ncode; ++i) lengths[order[i]] = static_cast<std::int16_t>(bits(3));
    Huffman lencode{}, distcode{};
    if (construct(lencode, lengths, 19) != 0) bad("invalid code lengths");
    int index = 0;
    // Literal and distance lengths form one sequence, so a repeat may cross from the first set
    // into the second. lencode serves here as the code for the lengths and is rebuilt for the
    // literals afterwards.
    while (index < nlen + ndist) {
      int symbol = decode(lencode);
      if (symbol < 16) {
        lengths[index++] = static_cast<std::int16_t>(symbol);
        continue;
      }
      std::int16_t len = 0;
      int repeat;
      if (symbol == 16) {
        if (index == 0) bad("repeat with no first length");
        len = lengths[index - 1];
        repeat = 3 + static_cast<int>(bits(2));
      } else if (symbol == 17) {
        repeat = 3 + static_cast<int>(bits(3));
      } else {
        repeat = 11 + static_cast<int>(bits(7));
      }
      if (index + repeat > nlen + ndist) bad("too many code lengths");
      while (repeat--) lengths[index++] = len;
    }
    // Without a code for symbol 256, codes() could not leave the block.
    if (lengths[256] == 0) bad("missing end-of-block code");
    int err = construct(lencode, lengths, nlen);
    // An incomplete code is accepted only when it has a single symbol; the same goes for
    // distances.
    if (err < 0 || (err > 0 && nlen - lencode.count[0] != 1)) bad("incomplete literal/length code");
    err = construct(distcode, lengths + nlen, ndist);
    if (err < 0 || (err > 0 && ndist - distcode.count[0] != 1)) bad("incomplete distance code");
    codes(lencode, distcode);
  }

  int fd_;
  std::uint64_t pos_;
  std::uint64_t left_;
  const std::function<void(const std::uint8_t*, std::size_t)>& sink_;
  std::uint8_t buf_[65536];
  std::size_t bufpos_ = 0, buflen_ = 0;
  std::uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  std::vector<std::uint8_t> window_;
  std::size_t wpos_ = 0;
  // Counts the whole output, since wpos_ goes back to 0 with each full window.
  std::uint64_t total_ = 0;
};

}  // namespace

void inflate64(int fd, std::uint64_t offset, std::uint64_t size,
               const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
  // Made on the heap because the object contains a 64 KiB read buffer.
  auto inf = std::make_unique<Inflater64>(fd, offset, size, sink);
  inf->run();
}

}  // namespace qv::sidecar
