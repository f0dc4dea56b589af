/*
 * Turns a wanted name into one that is fit for a folder and not yet taken there, and recognises
 * the names of temporary transfer files. A wanted name is first cleaned, then split at its last
 * dot, and UniqueNameCandidates offers it plain and then with rising numbers before the extension.
 * unique_file_name only looks for a free candidate, whereas create_unique_file claims one by
 * creating it. If the numbers run out, both turn to the clock for a number.
 */
#include "base/unique_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file_mask.hpp"
#include "base/text.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Since stat follows links, a link that points to no file counts as free here.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

unsigned long long now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<unsigned long long>(ms) : 0ULL;
}

// "<stem><suffix>.<ext>" within the system's name limit: the stem gives way, the extension stays
// (unless it alone is too long to leave room for a stem).
std::string fitted_name(std::string_view stem, std::string_view suffix, bool has_ext, std::string_view ext) {
  std::size_t tail = suffix.size() + (has_ext ? ext.size() + 1 : 0);
  // Leaving here when the extension fills the limit also keeps the unsigned subtraction below from
  // wrapping. Otherwise the tail for "-12" and "txt" is 3 + 4 = 7 bytes, and the stem gets the
  // rest.
  if (has_ext && tail + 1 > kMaxFileNameBytes) return cut_utf8(fmt::format("{}{}.{}", stem, suffix, ext), kMaxFileNameBytes);
  std::string name = cut_utf8(stem, kMaxFileNameBytes - tail);
  name += suffix;
  if (has_ext) {
    name.push_back('.');
    name += ext;
  }
  return name;
}

// The result depends on the bytes alone, so a target's name gives the same temporary prefix in
// every run.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

std::string transfer_temp_prefix(std::string_view dest_name) { return fmt::format(".qv-{:016x}-", fnv1a(dest_name)); }

bool is_transfer_temp_name(std::string_view name) {
  constexpr std::size_t kHash = 16;
  // The shortest match has 4 + 16 + 1 + 5 = 26 bytes, with nothing between the dash and ".part".
  // Checking the size first keeps the indexing below in range.
  if (!name.starts_with(".qv-") || !name.ends_with(".part") || name.size() < 4 + kHash + 1 + 5) return false;
  for (std::size_t i = 4; i < 4 + kHash; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return name[4 + kHash] == '-';
}

// Empty and "." parts are skipped, so "a/b/./" gives "b". A path that ends in ".." or has no parts
// left, such as "/", names no file and gives nothing.
std::optional<std::string> last_component(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

// For example, "../a:b.txt" becomes ".._a_b.txt" and, once the leading dots are gone, "_a_b.txt".
// The repair has to come first: in valid UTF-8 a C2 byte is always a lead, which the test for
// two-byte control characters relies on.
std::string clean_file_name(std::string_view wanted) {
  std::string valid = lossy_utf8(wanted);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back('_');
      continue;
    }
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        out.push_back('_');
        continue;
      default: break;
    }
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < valid.size()) {
      unsigned char d = static_cast<unsigned char>(valid[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        out.push_back('_');
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  std::string_view s = trim(out);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  // Names made only of dots or white space end up here.
  if (s.empty()) return "file";
  if (s.size() <= kMaxFileNameBytes) return std::string(s);
  auto dot = s.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return cut_utf8(s, kMaxFileNameBytes);
  return fitted_name(s.substr(0, dot), "", true, s.substr(dot + 1));
}

UniqueNameCandidates::UniqueNameCandidates(const fs::path& folder, std::string_view wanted)
    : folder_(folder), name_(clean_file_name(wanted)) {
  // Only the last dot counts: "a.tar.gz" has the stem "a.tar" and is numbered "a.tar-1.gz".
  auto dot = name_.rfind('.');
  if (dot == std::string::npos) {
    stem_ = name_;
  } else {
    stem_ = name_.substr(0, dot);
    ext_ = name_.substr(dot + 1);
    has_ext_ = true;
  }
}

fs::path UniqueNameCandidates::numbered(unsigned long long number) const {
  return folder_ / fitted_name(stem_, fmt::format("-{}", number), has_ext_, ext_);
}

// Offers "a.txt", then "a-1.txt" up to "a-9999.txt", then nothing. A negative n_ means that the
// plain name is still to come.
std::optional<fs::path> UniqueNameCandidates::next() {
  if (n_ < 0) {
    n_ = 1;
    return folder_ / name_;
  }
  if (n_ > 9999) return std::nullopt;
  return numbered(static_cast<unsigned long long>(n_++));
}

// Creates nothing, so another process may take the name before the caller uses it. The name
// numbered by the clock is returned without a look.
fs::path unique_file_name(const fs::path& folder, std::string_view wanted) {
  UniqueNameCandidates names(folder, wanted);
  while (auto p = names.next()) {
    if (!exists_following_links(*p)) return *p;
  }
  return names.numbered(now_millis());
}

CreatedFile create_unique_file(const fs::path& folder, std::string_view wanted, mode_t mode) {
  UniqueNameCandidates names(folder, wanted);
  auto try_create = [&](const fs::path& p) -> std::optional<CreatedFile> {
    // O_EXCL makes the check and the creation one step, so two writers cannot both get the same
    // name. A taken name gives nothing and the caller tries the next; other errors, such as a
    // missing folder, are thrown since another number would not help.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 && creation_mask_differs()) ::fchmod(fd, created_mode(p, mode));
    if (fd >= 0) return CreatedFile{p, UniqueFd(fd)};
    if (errno == EEXIST) return std::nullopt;
    throw std::system_error(errno, std::system_category());
  };
  while (auto p = names.next()) {
    // This look only saves an attempt; the exclusive open decides. A link that points to no file
    // passes here but is refused there with EEXIST.
    if (exists_following_links(*p)) continue;
    if (auto created = try_create(*p)) return std::move(*created);
  }
  // Every numbered name is taken: number by the clock, and step past any that exist.
  unsigned long long stamp = now_millis();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (auto created = try_create(names.numbered(stamp + attempt))) return std::move(*created);
  }
  throw std::system_error(EEXIST, std::system_category());
}

}  // namespace qv
