// The component manifest: a strict reader that reports duplicate keys, wrong types and trailing
// text with the line and column where they occur, and the installation layout.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "sidecar.hpp"

namespace qv {

SidecarPlaces SidecarPlaces::current() { return SidecarPlaces{qv::resource_dir(), qv::app_data_dir()}; }

namespace {

// Thrown by StrictReader alone and caught in parse_manifest, which turns it into the error shown
// to the user.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No field is required by the reader: a key that is absent leaves an empty string or a zero here.
struct RawEntry {
  std::string version, url, sha256;
  std::uint64_t size = 0;
};

struct RawManifest {
  // Fields written directly at the top level, used only when no entry matches the current
  // platform.
  RawEntry top;
  std::map<std::string, RawEntry> platforms;  // a later duplicate platform key wins
};

// Reads one manifest text. Positions are 1-based lines and columns of the last character read.
class StrictReader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader.
  explicit StrictReader(std::string_view text) : s_(text) {}

  RawManifest read_file() {
    RawManifest m;
    skip_ws();
    // A field must appear both in this chain and in the list of known keys below. The list decides
    // whether the callback runs at all, and the callback must then consume the value, or the next
    // separator check fails.
    read_struct("struct ManifestFile", [&](const std::string& key) {
      if (key == "version") m.top.version = read_string_field();
      else if (key == "url") m.top.url = read_string_field();
      else if (key == "sha256") m.top.sha256 = read_string_field();
      else if (key == "size") m.top.size = read_u64_field();
      else if (key == "platforms") read_platforms(m.platforms);
      else return false;
      return true;
    }, {"version", "url", "sha256", "size", "platforms"});
    skip_ws();
    if (pos_ < s_.size()) {
      // Reading the offending character first makes the position point at it: for `{}x` the error
      // names column 3.
      advance();
      error("trailing characters");
    }
    return m;
  }

 private:
  // Always throws, so callers rely on nothing after it running. As the position is that of the
  // last character read, callers advance over a bad character before reporting it, but not at the
  // end of the text.
  [[noreturn]] void error(const std::string& what) {
    throw ParseError(fmt::format("{} at line {} column {}", what, line_, col_));
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Neither this nor advance() checks bounds; callers test at_end() first.
  char peek() const { return s_[pos_]; }
  char advance() {
    char c = s_[pos_++];
    if (c == '\n') {
      ++line_;
      // The first character of the new line then becomes column 1.
      col_ = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++col_;  // columns count characters, not bytes
    }
    return c;
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  // Leaves the character it returns unread, so the caller can still decide who consumes it.
  char next_nonws(const char* eof_text) {
    skip_ws();
    if (at_end()) error(eof_text);
    return peek();
  }

  // An object read as a record: `on_key` reads the value of a known key and answers true, or
  // answers false for a key to skip. Any key seen twice, known or not, is an error.
  template <class F>
  void read_struct(const char* expected, F&& on_key, std::initializer_list<const char*> known) {
    std::set<std::string> seen;
    read_object(expected, [&](const std::string& key) {
      // Checked after the key and its colon are read but before the value, so `{"a":1,"a":2}` is
      // reported at column 11, the second colon.
      if (!seen.insert(key).second) error(fmt::format("duplicate field `{}`", key));
      bool is_known = false;
      for (const char* k : known) is_known = is_known || key == k;
      if (!is_known) {
        // An unknown value is still parsed, so broken syntax inside it is an error, while repeated
        // keys in its nested objects are accepted.
        skip_value(0);
        return;
      }
      on_key(key);
    });
  }

  void read_platforms(std::map<std::string, RawEntry>& out) {
    read_object("a map", [&](const std::string& key) {
      // Starts empty for every key, so a repeated platform replaces the earlier entry whole and
      // inherits none of its fields.
      RawEntry e;
      read_struct("struct PlatformEntry", [&](const std::string& k) {
        if (k == "version") e.version = read_string_field();
        else if (k == "url") e.url = read_string_field();
        else if (k == "sha256") e.sha256 = read_string_field();
        else if (k == "size") e.size = read_u64_field();
        else return false;
        return true;
      }, {"version", "url", "sha256", "size"});
      out[key] = std::move(e);
    });
  }

  // An object whose value is not an object is a type error naming `expected`. `on_member` is
  // called with each key, positioned at its value, and must read that value.
  template <class F>
  void read_object(const char* expected, F&& on_member) {
    if (at_end()) error("EOF while parsing a value");
    if (peek() != '{') {
      // Reads the wrong value to its end before complaining. The position is therefore its last
      // character, and a malformed value reports its own syntax error instead: the text `[1]`
      // gives "invalid type: sequence" at column 3.
      std::string found = describe_value(0);
      error(fmt::format("invalid type: {}, expected {}", found, expected));
    }
    read_items('}', "EOF while parsing an object", "expected `,` or `}`", [&](char c) {
      if (c != '"') {
        advance();
        error("key must be a string");
      }
      std::string key = read_string();
      if (next_nonws("EOF while parsing an object") != ':') {
        advance();
        error("expected `:`");
      }
      advance();
      // The text may end here, which is why the value readers test at_end() themselves.
      skip_ws();
      on_member(key);
    });
  }

  // At the opening bracket of an object or list: reads the comma-separated items up to `close`,
  // calling `on_item` with the first character of each item, which it must read whole.
  template <class F>
  void read_items(char close, const char* eof_text, const char* separator_text, F&& on_item) {
    enter();
    // Steps over the opening bracket without looking at it; the caller has already checked which
    // one it is.
    advance();
    bool first = true;
    while (true) {
      char c = next_nonws(eof_text);
      if (c == close) {
        advance();
        break;
      }
      if (!first) {
        if (c != ',') {
          advance();
          error(separator_text);
        }
        advance();
        c = next_nonws(eof_text);
        // A comma must be followed by another item, so `[1,]` fails at column 4, while an empty
        // `[]` ends at the check above.
        if (c == close) {
          advance();
          error("trailing comma");
        }
      }
      first = false;
      on_item(c);
    }
    leave();
  }

  // Null is a type error here, not an empty string.
  std::string read_string_field() {
    if (at_end()) error("EOF while parsing a value");
    if (peek() != '"') {
      std::string found = describe_value(0);
      error(fmt::format("invalid type: {}, expected a string", found));
    }
    return read_string();
  }

  std::uint64_t read_u64_field() {
    if (at_end()) error("EOF while parsing a value");
    char c = peek();
    if (c != '-' && !(c >= '0' && c <= '9')) {
      std::string found = describe_value(0);
      error(fmt::format("invalid type: {}, expected u64", found));
    }
    Number n = read_number();
    // Also catches integers too large for 64 bits, and whole numbers written as `1.0` or `1e5`;
    // only plain digits are accepted as a size.
    if (n.kind == Number::Float) error(fmt::format("invalid type: floating point `{}`, expected u64", n.text));
    if (n.kind == Number::Negative) error(fmt::format("invalid value: integer `{}`, expected u64", n.text));
    return n.value;
  }

  // `value` is meaningful only for Unsigned: it holds the bare magnitude for Negative and may be
  // partial or wrapped for Float. `text` is the number as written, for messages.
  struct Number {
    enum Kind { Unsigned, Negative, Float } kind = Unsigned;
    std::uint64_t value = 0;
    std::string text;
  };

  Number read_number() {
    Number n;
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end() || !(peek() >= '0' && peek() <= '9')) {
      if (!at_end()) advance();
      error("invalid number");
    }
    bool overflow = false;
    // A leading zero must stand alone before any fraction or exponent: `0` and `0.5` pass, `012`
    // does not.
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        error("invalid number");
      }
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        unsigned d = static_cast<unsigned>(advance() - '0');
        // Tests before multiplying, since unsigned arithmetic wraps silently. With
        // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes; a 6
        // lowers the limit to 1844674407370955160 and sets the flag, which stays set.
        if (n.value > (UINT64_MAX - d) / 10) overflow = true;
        n.value = n.value * 10 + d;
      }
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) {
        if (!at_end()) advance();
        error("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) {
        if (!at_end()) advance();
        error("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    n.text = std::string(s_.substr(start, pos_ - start));
    if (is_float || overflow) {
      n.kind = Number::Float;  // out-of-range integers read as floating point, as JSON numbers do
    } else if (negative) {
      // `-0` counts as unsigned zero, so read_u64_field accepts it.
      n.kind = n.value == 0 ? Number::Unsigned : Number::Negative;
    }
    return n;
  }

  // Expects a code point up to 0x10FFFF that is not a surrogate, which read_string ensures. For
  // example, 0xE9 becomes the bytes C3 A9.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::uint32_t read_hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) error("EOF while parsing a string");
      char c = advance();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else error("invalid escape");
    }
    return v;
  }

  // At an opening quote; returns the decoded text.
  std::string read_string() {
    advance();
    std::string out;
    while (true) {
      if (at_end()) error("EOF while parsing a string");
      char c = advance();
      if (c == '"') return out;
      // The cast matters where char is signed: bytes from 0x80 up would be negative and look like
      // control characters. Raw tabs and newlines are refused; they must be escaped.
      if (static_cast<unsigned char>(c) < 0x20) error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) error("EOF while parsing a string");
      char e = advance();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = read_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              error("unexpected end of hex escape");
            }
            advance();
            advance();
            std::uint32_t lo = read_hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) error("lone leading surrogate in hex escape");
            // Joins ten bits from each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: error("invalid escape");
      }
    }
  }

  // Checks only the literal's own letters; in `nullx` the `x` is left for whatever reads next to
  // reject.
  void expect_literal(std::string_view lit) {
    for (char want : lit) {
      if (at_end()) error("EOF while parsing a value");
      if (advance() != want) error("expected value");
    }
  }

  void enter() {
    // Objects and lists both count, and 128 levels are allowed. The limit bounds the recursion
    // through skip_value, which would otherwise grow the call stack with the input.
    if (++depth_ > 128) error("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // Reads any value and answers how it is described in type errors.
  std::string describe_value(int) {
    if (at_end()) error("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case 'n': expect_literal("null"); return "null";
      case 't': expect_literal("true"); return "boolean `true`";
      case 'f': expect_literal("false"); return "boolean `false`";
      case '"': {
        std::string v = read_string();
        return fmt::format("string \"{}\"", v);
      }
      // skip_value handles both kinds of container itself and returns here only for other values,
      // so the two do not call each other endlessly.
      case '[': skip_value(0); return "sequence";
      case '{': skip_value(0); return "map";
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n = read_number();
          if (n.kind == Number::Float) return fmt::format("floating point `{}`", n.text);
          return fmt::format("integer `{}`", n.text);
        }
        advance();
        error("expected value");
    }
  }

  void skip_value(int) {
    if (at_end()) error("EOF while parsing a value");
    char c = peek();
    if (c == '{') {
      read_object("a map", [&](const std::string&) { skip_value(0); });
    } else if (c == '[') {
      read_items(']', "EOF while parsing a list", "expected `,` or `]`", [&](char) { skip_value(0); });
    } else {
      describe_value(0);
    }
  }

  std::string_view s_;
  // A byte index, while `col_` counts characters. Move it only through advance(), or the reported
  // positions drift.
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 0;
  int depth_ = 0;
};

}  // namespace

ResolvedManifest parse_manifest(std::string_view text) {
  RawManifest m;
  try {
    m = StrictReader(text).read_file();
  } catch (const ParseError& e) {
    fail(fmt::format("解析组件清单失败：{}", e.what()));
  }
  auto it = m.platforms.find(std::string(kSidecarPlatformKey));
  const RawEntry* e = nullptr;
  if (it != m.platforms.end()) {
    e = &it->second;  // the entry is taken whole; top-level fields are not mixed in
  } else if (!m.top.version.empty() || !m.top.url.empty()) {
    // A version or a url is enough to choose the top level; a checksum or size alone is not.
    e = &m.top;
  } else {
    fail(fmt::format("组件清单里没有当前平台（{}）的下载配置。", kSidecarPlatformKey));
  }
  // Copies out of `m`, which `e` points into. Nothing is validated here, so fields may still be
  // empty.
  return ResolvedManifest{e->version, e->url, e->sha256, e->size};
}

ResolvedManifest read_manifest(const SidecarPlaces& places) {
  if (places.resource_dir.empty()) fail("定位资源目录失败：resource directory unknown");
  fs::path found;
  for (const fs::path& candidate : {places.resource_dir / kManifestFileName,
                                    places.resource_dir / kResourcesSubfolder / kManifestFileName}) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing, and
    // the next candidate is tried.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      found = candidate;
      break;
    }
  }
  if (found.empty()) fail("未找到组件清单 kst-manifest.json，无法确定下载地址。");

  UniqueFd in(::open(found.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) fail(fmt::format("读取组件清单失败：{}", os_error_text(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n > 0) {
      // One read may return only part of the file, so chunks are collected until a read returns
      // zero; an interrupted read is simply repeated.
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      fail(fmt::format("读取组件清单失败：{}", os_error_text(errno)));
    }
  }
  // Must precede parsing, because the reader copies bytes from 0x80 up into strings without
  // checking them.
  if (lossy_utf8(text) != text) fail("读取组件清单失败：stream did not contain valid UTF-8");
  return parse_manifest(text);
}

fs::path sidecar_root(const SidecarPlaces& places) {
  // An empty folder would make the result a relative path, dependent on the working folder.
  if (places.data_dir.empty()) fail("定位用户数据目录失败：data directory unknown");
  return places.data_dir / kSidecarRootName;
}

// Does not check `version`; callers test it with is_plain_version first, since an absolute path or
// `..` would lead out of the root.
fs::path version_exe_path(const SidecarPlaces& places, std::string_view version) {
  return sidecar_root(places) / fs::path(std::string(version)) / kSidecarProgramName;
}

// Ensures the text is a single ordinary folder name: no slash can occur, and refusing a leading
// dot rules out `.` and `..`. So `1.2.0+b1` passes, while `../1` and an empty version do not.
bool is_plain_version(std::string_view v) {
  if (v.empty() || v.front() == '.') return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qv
