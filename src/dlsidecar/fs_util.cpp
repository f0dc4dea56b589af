/*
 * Deletes a folder tree depth first, working through open directory descriptors rather than full
 * paths. remove_tree handles the top itself; empty_dir lists one folder, recurses into its
 * subfolders and removes each of them once its own call has returned. A failure does not stop the
 * walk: the rest is still tried and the first error is the one handed back.
 */
#include "fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qv::sidecar {

namespace {

std::error_code sys(int e) { return std::error_code(e, std::system_category()); }

// Empties the folder open at `dirfd` (which it closes), never following a link.
std::error_code empty_dir(int dirfd) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    int e = errno;
    ::close(dirfd);
    return sys(e);
  }
  std::error_code first;
  // Names are gathered before anything is deleted, because what readdir returns while the folder
  // is changing is unspecified.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int fd = ::dirfd(d);
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that has vanished meanwhile is what was wanted, so ENOENT is no error.
      if (!first && errno != ENOENT) first = sys(errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 && errno == EACCES) {
        ::fchmodat(fd, n.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
        sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (sub < 0) {
        if (!first) first = sys(errno);
        continue;
      }
      // Deleting entries takes write and search permission on their folder: 0555 becomes 0755
      // here.
      if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(sub, (st.st_mode & 07777) | S_IRWXU);
      std::error_code ec = empty_dir(sub);
      if (ec && !first) first = ec;
      if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && !first) first = sys(errno);
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT && !first) {
      first = sys(errno);
    }
  }
  ::closedir(d);
  return first;
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sys(errno);
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? std::error_code() : sys(errno);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return sys(errno);
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec = empty_dir(fd);
  // When emptying failed, rmdir fails merely as a consequence, so the earlier error is preferred.
  if (::rmdir(path.c_str()) != 0) return ec ? ec : sys(errno);
  return ec;
}

}  // namespace qv::sidecar
