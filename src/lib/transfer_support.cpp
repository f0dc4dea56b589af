#include "transfer_support.hpp"

#include <iconv.h>

#include <cerrno>
#include <fstream>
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
    std::ifstream in(kMimeTypesFile);
    std::string line;
    while (std::getline(in, line)) {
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

struct IconvCloser {
  iconv_t cd;
  ~IconvCloser() { iconv_close(cd); }
};

// Converts with iconv, putting U+FFFD for each byte it cannot decode. False when iconv does
// not know the charset.
bool convert(std::string_view body, const std::string& charset, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  IconvCloser closer{cd};
  out.clear();
  out.reserve(body.size() * 2);
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  char buf[16384];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or a truncated sequence at the end: replace one byte and go on.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return true;
}

}  // namespace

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
  std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "unicode-1-1-utf-8") {
    return lossy_utf8(body);
  }
  // Web browsers read these labels as windows-1252; so do we.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii") {
    charset = "windows-1252";
  }
  std::string out;
  if (convert(body, charset, out)) return out;
  return lossy_utf8(body);
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace qv
