/*
 * Handles POSIX paths as plain text, with the working directory as the one thing asked of the
 * system. join and resolve assemble a string and leave the cleaning to normalize, which works on
 * the segments from split; extname builds on basename.
 */
#include "path_ops.hpp"

#include <unistd.h>

#include <climits>

namespace qv::path_ops {

namespace {

// Empty segments are dropped, so "a//b/" gives "a" and "b". The views point into p, which must
// outlive them.
std::vector<std::string_view> split(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::string cwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return "/";
}

}  // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path) {
  const bool absolute = is_absolute(path);
  std::vector<std::string_view> kept;
  for (std::string_view part : split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." that cannot cancel a name is kept in a relative path and dropped at the root:
      // "a/../../b" becomes "../b", "/a/../../b" becomes "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts) {
  std::string acc;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    // Prepends while walking leftwards: {"/a", "/c", "../d"} grows to "/c/../d", stops there and
    // gives "/d".
    acc = acc.empty() ? *it : *it + "/" + acc;
    if (is_absolute(*it)) return normalize(acc);
  }
  return normalize(acc.empty() ? cwd() : cwd() + "/" + acc);
}

std::string basename(std::string_view path, std::string_view ext) {
  std::string_view p = strip_trailing_slashes(path);
  if (p == "/") return "";
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // A name equal to ext stays whole, so ".txt" with ext ".txt" is not emptied.
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

std::string dirname(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = p.substr(0, slash);
  // Removes doubled separators: "/a//b" is cut to "/a/" and then "/a". An empty rest means the
  // parent is the root.
  dir = strip_trailing_slashes(dir);
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string extname(std::string_view path) {
  std::string name = basename(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";  // no dot, or a hidden file's leading dot
  return name.substr(dot + 1);
}

}  // namespace qv::path_ops
