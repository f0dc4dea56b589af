#include "base/file_mask.hpp"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/paths.hpp"

namespace qv {

namespace {

constexpr mode_t kPrivateMask = 077;

std::atomic<bool> g_private{false};
std::atomic<mode_t> g_user_mask{022};
std::mutex g_spawn_mutex;

// The current mask, read without changing it.
mode_t current_mask() {
  // "e": close-on-exec, as every descriptor of ours.
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        std::fclose(status);
        return static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
      }
    }
    std::fclose(status);
  }
  mode_t m = ::umask(022);  // not expected: /proc is always there on Linux
  ::umask(m);
  return m;
}

int make_private(const char* path, const struct stat* st, int type, FTW*) {
  if (type == FTW_SL || type == FTW_SLN) return 0;
  if (S_ISDIR(st->st_mode)) {
    ::chmod(path, (st->st_mode & 07700) | 0700);
  } else if (S_ISREG(st->st_mode) && (st->st_mode & 077) != 0) {
    ::chmod(path, st->st_mode & 07700);
  }
  return 0;
}

}  // namespace

void keep_new_files_private() {
  g_user_mask = ::umask(kPrivateMask);
  g_private = g_user_mask != kPrivateMask;
}

mode_t user_file_mask() { return g_private ? g_user_mask.load() : current_mask(); }

bool creation_mask_differs() { return g_private; }

mode_t created_mode(const fs::path& path, mode_t requested) {
  if (in_app_data_dir(path)) return requested & ~kPrivateMask;
  return requested & ~user_file_mask();
}

mode_t copied_mode(const fs::path& path, mode_t source) {
  return in_app_data_dir(path) ? source & ~kPrivateMask : source;
}

UserMaskForChild::UserMaskForChild() : active_(g_private) {
  if (!active_) return;
  g_spawn_mutex.lock();
  ::umask(g_user_mask);
}

UserMaskForChild::~UserMaskForChild() {
  if (!active_) return;
  ::umask(kPrivateMask);
  g_spawn_mutex.unlock();
}

void make_tree_private(const fs::path& dir) {
  std::error_code ec;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    return;
  }
  // A data folder kept elsewhere through a symbolic link: the folder it names is made private as
  // the folder itself would be (links inside it are still not followed).
  fs::path root = dir;
  if (S_ISLNK(st.st_mode)) {
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return;
    root = real;
    std::free(real);
  }
  ::nftw(root.c_str(), make_private, 32, FTW_PHYS);
}

}  // namespace qv
