#include "base/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "identity.hpp"

namespace qv {

fs::path app_data_dir() {
  fs::path base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = fs::path(home) / ".local" / "share";
  } else {
    base = "/tmp";
  }
  return base / std::string(identity::kIdentifier);
}

fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path resource_dir() { return program_dir() / ".." / "share" / std::string(identity::kProductName); }

void create_dir_all(const fs::path& dir) {
  if (dir.empty()) return;
  if (::mkdir(dir.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      create_dir_all(parent);
      if (::mkdir(dir.c_str(), 0777) == 0) return;
      err = errno;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw std::system_error(err, std::system_category());
}

void create_parent_dir(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  try {
    create_dir_all(parent);
  } catch (const std::system_error& e) {
    fail(fmt::format("创建目录失败：{}", os_error_text(e.code())));
  }
}

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

bool same_file(const std::string& a, const std::string& b) {
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return false;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace qv
