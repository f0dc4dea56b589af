#include "base/paths.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_mask.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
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

bool in_app_data_dir(const fs::path& path) {
  std::error_code ec;
  const std::string p = fs::absolute(path, ec).lexically_normal().native();
  std::string d = fs::absolute(app_data_dir(), ec).lexically_normal().native();
  if (!d.empty() && d.back() == '/') d.pop_back();
  return p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/');
}

namespace {

// The first entry of a tree (links not followed) that a user other than `me` and root owns.
thread_local uid_t g_walk_me = 0;
thread_local std::optional<std::pair<std::string, uid_t>> g_walk_foreign;

int note_foreign(const char* path, const struct stat* st, int, FTW*) {
  if (st->st_uid == g_walk_me || st->st_uid == 0) return 0;
  g_walk_foreign.emplace(path, st->st_uid);
  return 1;
}

std::optional<std::pair<std::string, uid_t>> foreign_entry(const fs::path& root) {
  g_walk_me = ::geteuid();
  g_walk_foreign.reset();
  ::nftw(root.c_str(), note_foreign, 32, FTW_PHYS);
  return std::exchange(g_walk_foreign, std::nullopt);
}

}  // namespace

std::string app_data_dir_refusal() {
  const fs::path dir = app_data_dir();
  struct stat st {};
  // After a symbolic link: the folder it names is the one written to.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != ::geteuid())
    return fmt::format("使用数据目录失败：{} 属于其他用户（uid {}），不能安全使用；请把它移走（或交给本用户所有）后重新打开程序",
                       path_text(dir), st.st_uid);
  if ((st.st_mode & 022) == 0) return {};
  // The user's own folder, left open to others by an older version (made under a file-creation
  // mask of 002): it is closed first, so that no one else can add to it, then made private as the
  // program keeps it, and used, unless someone else already put something of theirs into it.
  const mode_t was = st.st_mode & 07777;
  auto cannot = [&](const std::string& why) {
    return fmt::format("使用数据目录失败：{} 可被其他用户写入（权限 {:04o}），且无法改为仅本用户可写（{}），不能安全使用；"
                       "请执行 chmod -R go-w 去掉其他用户的写权限后重新打开程序",
                       path_text(dir), was, why);
  };
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat held {};
  if (!fd || ::fstat(fd.get(), &held) != 0) return cannot(os_error_text(errno));
  if (held.st_uid != ::geteuid() || held.st_dev != st.st_dev || held.st_ino != st.st_ino)
    return cannot(os_error_text(EAGAIN));  // replaced while it was looked at
  if (::fchmod(fd.get(), (held.st_mode & 07700) | 0700) != 0) return cannot(os_error_text(errno));
  std::error_code ec;
  const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec);
  if (ec) return cannot(os_error_text(ec));
  if (auto foreign = foreign_entry(real)) {
    // Left as it was found, so that it stays refused until the user has looked at it.
    ::fchmod(fd.get(), was);
    return fmt::format("使用数据目录失败：{} 曾可被其他用户写入（权限 {:04o}），其中的 {} 属于其他用户（uid {}），"
                       "不能安全使用；请检查并移走它后重新打开程序",
                       path_text(dir), was, lossy_utf8(foreign->first), foreign->second);
  }
  make_tree_private(dir);
  return {};
}

void require_usable_app_data_dir() {
  if (std::string refusal = app_data_dir_refusal(); !refusal.empty()) fail(std::move(refusal));
}

namespace {

// The home folder: $HOME, else the account's entry in the password database.
fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr)
    return found->pw_dir;
  return {};
}

}  // namespace

fs::path app_cache_dir() {
  fs::path base;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (fs::path home = home_dir(); !home.empty()) {
    base = home / ".cache";
  } else {
    return {};
  }
  return base / std::string(identity::kIdentifier);
}

namespace {

struct UserDirName {
  std::string_view key;       // the NAME of XDG_<NAME>_DIR
  std::string_view fallback;  // the default folder in the home folder
};

UserDirName user_dir_name(UserDir which) {
  switch (which) {
    case UserDir::Desktop: return {"DESKTOP", "Desktop"};
    case UserDir::Download: return {"DOWNLOAD", "Downloads"};
    case UserDir::Templates: return {"TEMPLATES", "Templates"};
    case UserDir::PublicShare: return {"PUBLICSHARE", "Public"};
    case UserDir::Documents: return {"DOCUMENTS", "Documents"};
    case UserDir::Music: return {"MUSIC", "Music"};
    case UserDir::Pictures: return {"PICTURES", "Pictures"};
    case UserDir::Videos: return {"VIDEOS", "Videos"};
  }
  return {"DOWNLOAD", "Downloads"};
}

// One line of user-dirs.dirs, XDG_<key>_DIR="$HOME/<folder>" or XDG_<key>_DIR="/<folder>", with
// backslash escapes inside the quotes. Nothing for another key, a comment or a value of another form.
std::optional<fs::path> user_dirs_line(std::string_view line, std::string_view key, const fs::path& home) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  auto take = [&](std::string_view word) {
    if (!line.starts_with(word)) return false;
    line.remove_prefix(word.size());
    return true;
  };
  skip_blanks();
  if (!take("XDG_") || !take(key) || !take("_DIR")) return std::nullopt;
  skip_blanks();
  if (!take("=")) return std::nullopt;
  skip_blanks();
  if (!take("\"")) return std::nullopt;
  std::string value;
  bool from_home = false;
  if (take("$HOME")) {
    if (home.empty() || (!line.starts_with('/') && !line.starts_with('"'))) return std::nullopt;
    from_home = true;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  while (!line.empty() && line.front() != '"') {
    if (line.front() == '\\' && line.size() > 1) line.remove_prefix(1);
    value.push_back(line.front());
    line.remove_prefix(1);
  }
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  if (!from_home) return fs::path(value);
  return value.empty() || value == "/" ? home : fs::path(home.native() + value);
}

// Reads the next line without its line break; false at the end of the file.
bool read_line(FILE* f, std::string& line) {
  line.clear();
  for (int c; (c = std::getc(f)) != EOF;) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

}  // namespace

fs::path user_dir(UserDir which) {
  const UserDirName name = user_dir_name(which);
  const fs::path home = home_dir();
  fs::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') config = x;
  else if (!home.empty()) config = home / ".config";
  std::optional<fs::path> chosen;
  if (!config.empty()) {
    // "e": close-on-exec, as every descriptor of ours.
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen((config / "user-dirs.dirs").c_str(), "re"), &std::fclose);
    std::string line;
    // A later line for the same folder wins.
    while (in && read_line(in.get(), line)) {
      if (auto dir = user_dirs_line(line, name.key, home)) chosen = std::move(dir);
    }
  }
  if (chosen) return *chosen;
  if (home.empty()) return {};
  return home / name.fallback;
}

fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path resource_dir() { return program_dir() / ".." / "share" / std::string(identity::kProductName); }

namespace {

// A new folder: 0777 less the mask that applies where it is (file_mask.hpp). In the data folder
// that is the private mask also where the process runs with the user's (the command driver), so
// that a data folder it creates is one it may use again.
bool make_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0) return false;
  if (creation_mask_differs() || in_app_data_dir(dir)) ::chmod(dir.c_str(), created_mode(dir, 0777));
  return true;
}

}  // namespace

void create_dir_all(const fs::path& dir) {
  if (dir.empty()) return;
  if (in_app_data_dir(dir)) require_usable_app_data_dir();
  if (make_folder(dir)) return;
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      create_dir_all(parent);
      if (make_folder(dir)) return;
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
