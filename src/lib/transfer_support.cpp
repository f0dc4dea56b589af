#include "transfer_support.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/text.hpp"

namespace qv {

namespace {

constexpr const char* kMimeTypesFile = "/etc/mime.types";

const std::unordered_map<std::string, std::string>& mime_table() {
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    // "e": close-on-exec, as every descriptor of ours.
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(kMimeTypesFile, "re"), &std::fclose);
    if (!in) return t;
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, in.get()) != nullptr) {
      line = buf;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) t.emplace(ascii_lower(ext), type);  // the first type listed wins
    }
    return t;
  }();
  return table;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ascii(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim_ascii(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return ascii_lower(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Where a piece of UTF-8 can be cut: before a sequence at its end that is valid so far but not
// finished. A lead byte is never a continuation, so what comes before the cut decodes the same
// whether or not the rest follows.
std::size_t utf8_cut(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::size_t i = n - back;
    const unsigned char c = b[i];
    if (c >= 0x80 && c <= 0xBF) continue;  // a continuation byte: look further back
    const auto [need, lo, hi] = utf8_lead(c);
    if (need == 0) return n;
    const std::size_t got = back - 1;
    if (got >= need) return n;
    if (got >= 1 && (b[i + 1] < lo || b[i + 1] > hi)) return n;
    return i;
  }
  return n;
}

}  // namespace

BodyDecoder::BodyDecoder(std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "unicode-1-1-utf-8") return;
  // Web browsers read these labels as windows-1252; so do we.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii") {
    charset = "windows-1252";
  }
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // A charset this system does not know is read as UTF-8.
  if (cd != reinterpret_cast<iconv_t>(-1)) cd_ = cd;
}

BodyDecoder::~BodyDecoder() {
  if (cd_ != nullptr) iconv_close(static_cast<iconv_t>(cd_));
}

void BodyDecoder::feed(std::string_view piece) {
  if (piece.empty()) return;
  std::string joined;
  std::string_view in = piece;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    pending_.clear();
    joined.append(piece);
    in = joined;
  }
  if (cd_ == nullptr) {
    const std::size_t cut = utf8_cut(in);
    out_ += lossy_utf8(in.substr(0, cut));
    pending_.assign(in.substr(cut));
    return;
  }
  convert(in, false);
}

// Converts with iconv, putting U+FFFD for each byte it cannot decode. An unfinished sequence at the
// end waits for the next piece, unless this is the last.
void BodyDecoder::convert(std::string_view body, bool last) {
  auto cd = static_cast<iconv_t>(cd_);
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  char buf[16384];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out_.append(buf, static_cast<std::size_t>(o - buf));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      if (errno == EINVAL && !last) {
        pending_.assign(in, in_left);
        return;
      }
      // EILSEQ or a truncated sequence at the end: replace one byte and go on.
      out_ += kReplacement;
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
}

std::string BodyDecoder::finish() {
  if (!pending_.empty()) {
    std::string rest = std::move(pending_);
    pending_.clear();
    if (cd_ == nullptr) out_ += lossy_utf8(rest);
    else convert(rest, true);
  }
  return std::move(out_);
}

std::string mime_type_for(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    std::string_view ext = file_name.substr(dot + 1);
    if (lossy_utf8(ext) == ext) {
      const auto& table = mime_table();
      if (auto it = table.find(ascii_lower(ext)); it != table.end()) return it->second;
    }
  }
  return "application/octet-stream";
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  BodyDecoder decoder(content_type);
  decoder.reserve(body.size());
  decoder.feed(body);
  return decoder.finish();
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace qv
