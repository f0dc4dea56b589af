#include "base/safe_replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/statvfs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/file_mask.hpp"
#include "base/paths.hpp"
#include "base/unique_name.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// A temporary file is created without permission bits and gets them once its writer holds its
// lock: one without any, untouched for this long, was left by a writer that ended in between.
constexpr std::time_t kStaleAfterSeconds = 60;

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:08x}{:x}", rng() & 0xFFFFFFFFULL, counter++ & 0xFFFFu);
}

// The folder refuses a new entry, or the replacement of this one (a sticky folder): the target
// itself may still be written.
bool folder_refuses(int err) { return err == EACCES || err == EPERM; }

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes `name` from `dir` when it is still the file `st` describes (not renamed away and
// replaced meanwhile).
void unlink_if_same(int dir, const char* name, const struct stat& st) {
  struct stat now {};
  if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, st)) ::unlinkat(dir, name, 0);
}

// Removes the temporary files of this program in `dir` that no writer holds any more: the user's
// own, named as ours, and not locked (their writer ended: a crash, a quit in the middle of a
// download). A writer's file is never touched: it is locked from before it has permission bits
// until it is removed or has taken its target's name.
void remove_stale_temps(int dir) {
  UniqueFd list_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!list_fd) return;
  DIR* list = ::fdopendir(list_fd.get());
  if (list == nullptr) return;
  list_fd.release();
  const int at = ::dirfd(list);
  const uid_t me = ::geteuid();
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(list)) {
    const char* name = e->d_name;
    if (!is_transfer_temp_name(name)) continue;
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if ((st.st_mode & 07777) == 0) {
      // Its writer has not locked it yet, or ended before it did.
      if (st.st_mtime <= now - kStaleAfterSeconds) unlink_if_same(at, name, st);
      continue;
    }
    UniqueFd f(::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat fst {};
    if (!f || ::fstat(f.get(), &fst) != 0 || !same_inode(fst, st)) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    unlink_if_same(at, name, st);
  }
  ::closedir(list);
}

// The file a write through `dest` lands in: `dest`, or the file its chain of symbolic links
// names, also when that file does not exist yet (a plain write through a dangling link creates it).
fs::path write_target(const std::string& dest) {
  fs::path p = dest;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat lst {};
    if (::lstat(p.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
    if (char* real = ::realpath(p.c_str(), nullptr)) {
      p = real;
      std::free(real);
      break;
    }
    std::error_code ec;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

// Copies the user's extended attributes (user.*) of `from` to the open file `to`; what cannot be
// read or set is left out.
void copy_user_attributes(const fs::path& from, int to) {
  ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::listxattr(from.c_str(), names.data(), names.size());
  if (size <= 0) return;
  std::vector<char> value;
  for (std::size_t i = 0; i < static_cast<std::size_t>(size);) {
    const char* name = names.data() + i;
    const std::size_t len = ::strnlen(name, static_cast<std::size_t>(size) - i);
    i += len + 1;
    if (std::string_view(name, len).rfind("user.", 0) != 0) continue;
    ssize_t vlen = ::getxattr(from.c_str(), name, nullptr, 0);
    if (vlen < 0) continue;
    value.resize(static_cast<std::size_t>(vlen));
    vlen = ::getxattr(from.c_str(), name, value.data(), value.size());
    if (vlen < 0) continue;
    (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(vlen), 0);
  }
}

// The folder `target` is in ("." for a bare name).
fs::path folder_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

int SafeReplace::open(const std::string& dest, std::optional<mode_t> mode) {
  discard();
  dir_.reset();
  refusal_.clear();
  staged_in_.clear();
  failed_at_target_ = false;
  if (dest.empty()) return ENOENT;
  if (has_nul(dest)) return EINVAL;
  // Through a symbolic link the file it points to is replaced; the link stays a link.
  target_ = write_target(dest);
  struct stat st {};
  bool exists = false;
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return kNotRegularFile;
    // Replacing is no way around the file's own permissions: a file the user may not write is
    // refused, as writing to it would be.
    if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    exists = true;
  } else if (errno != ENOENT) {
    return errno;
  }
  // Held from here on: whatever happens to the folder's path, the temporary file is found again.
  dir_.reset(::open(folder_of(target_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_) return errno;
  name_ = target_.filename().native();

  const std::string prefix = transfer_temp_prefix(name_);
  int err = create_temp(dir_.get(), prefix);
  if (err == 0) {
    // The new file takes the old one's place: it keeps what writing into the old one would have
    // kept, its group and its extended attributes (where the system allows).
    if (exists) {
      (void)::fchown(fd_.get(), static_cast<uid_t>(-1), st.st_gid);
      copy_user_attributes(target_, fd_.get());
    }
  } else if (exists && folder_refuses(err)) {
    // The folder takes no new file but the target itself may be written: the new contents are
    // gathered in a private place and copied into the target only once they are complete, so a
    // write that fails leaves the old file whole.
    if (int e = stage_elsewhere(prefix)) return e;
    elsewhere_ = true;
  } else {
    return err;
  }
  if (mode) {
    if (::fchmod(fd_.get(), copied_mode(target_, *mode)) != 0) {
      err = errno;
      discard();
      return err;
    }
  } else if (exists) {
    // A file that replaces an earlier one keeps its permission bits where the system allows.
    ::fchmod(fd_.get(), st.st_mode & 07777);
  } else {
    ::fchmod(fd_.get(), created_mode(target_, 0666));
  }
  return 0;
}

int SafeReplace::create_temp(int dir, const std::string& prefix) {
  remove_stale_temps(dir);
  int err = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = fmt::format("{}{}.part", prefix, random_suffix());
    // Made without permission bits, which it gets once locked: a file being made is told from
    // one whose writer has ended (remove_stale_temps).
    int f = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (f < 0) {
      err = errno;
      if (err == EEXIST) continue;
      break;
    }
    fd_.reset(f);
    temp_name_ = name;
    temp_dir_ = dir;
    // Held until the file has taken the target's name or is removed: tells a later write into the
    // same folder that this one is not stale.
    ::flock(f, LOCK_EX | LOCK_NB);
    ::fchmod(f, 0600);
    return 0;
  }
  return err;
}

int SafeReplace::stage_elsewhere(const std::string& prefix) {
  const fs::path cache = app_cache_dir();
  std::string why;
  if (cache.empty()) {
    why = "无从确定（不知道主目录在哪）";
  } else {
    std::error_code ec;
    fs::create_directories(cache.parent_path(), ec);
    ::mkdir(cache.c_str(), 0700);
    // After a symbolic link: the folder it names is the one written to, and it is judged.
    UniqueFd dir(::open(cache.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0) {
      why = fmt::format("无法创建或打开（{}）", os_error_text(errno));
    } else if (st.st_uid != ::geteuid()) {
      why = fmt::format("属于其他用户（uid {}）", st.st_uid);
    } else if ((st.st_mode & 022) != 0) {
      why = fmt::format("可被其他用户写入（权限 {:04o}）", st.st_mode & 07777);
    } else if (int err = create_temp(dir.get(), prefix); err != 0) {
      why = fmt::format("无法新建文件（{}）", os_error_text(err));
    } else {
      cache_ = std::move(dir);
      temp_dir_ = cache_.get();
      staged_in_ = fmt::format("缓存目录 {}", path_text(cache));
      return 0;
    }
  }
  // Another private place: a file without a name in the temporary folder, which no one else can
  // open and which goes away with its descriptor.
  const char* tmp_env = std::getenv("TMPDIR");
  const fs::path tmp = tmp_env != nullptr && tmp_env[0] == '/' ? fs::path(tmp_env) : fs::path("/tmp");
  int f = ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (f >= 0) {
    fd_.reset(f);
    staged_in_ = fmt::format("临时文件夹 {}", path_text(tmp));
    return 0;
  }
  refusal_ = fmt::format(
      "目标所在的文件夹不允许新建文件，新内容要先暂存在缓存目录 {}，但它{}，临时文件夹 {} 也不能用（{}）。"
      "为保住原文件，什么也没有写入；请让缓存目录只归本用户所有、他人不可写，或存到别的文件夹",
      path_text(cache), why, path_text(tmp), os_error_text(errno));
  return kNoPrivatePlace;
}

bool SafeReplace::folder_still_there() const {
  struct stat held {}, now {};
  return ::fstat(dir_.get(), &held) == 0 && ::stat(folder_of(target_).c_str(), &now) == 0 && same_inode(held, now);
}

int SafeReplace::commit() {
  if (!fd_) return EBADF;
  int err = 0;
  // A second descriptor of the same open file keeps the lock until the new file has the target's
  // name or is removed, while closing the first one reports a failure to store what was written.
  UniqueFd lock;
  if (elsewhere_) {
    err = copy_into_target();
  } else {
    lock.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    err = ::close(fd_.release()) != 0 ? errno : 0;
    // The folder was moved away or replaced meanwhile: the file would land where the caller does
    // not look.
    if (err == 0 && !folder_still_there()) err = ENOENT;
    if (err == 0) {
      if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name_.c_str()) == 0) {
        temp_name_.clear();
        discard();
        return 0;
      }
      err = errno;
      // The folder takes new files but not this replacement (a sticky folder and another user's
      // file): the contents are written into the target in place.
      if (folder_refuses(err)) {
        fd_ = std::move(lock);
        err = copy_into_target();
      }
    }
  }
  discard();
  return err;
}

int SafeReplace::copy_into_target() {
  struct stat in_st {};
  if (::fstat(fd_.get(), &in_st) != 0) return errno;
  if (!folder_still_there()) return ENOENT;
  failed_at_target_ = true;
  UniqueFd out(::openat(dir_.get(), name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!out) return errno == ENXIO ? EPERM : errno;
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EPERM;
  const int fl = ::fcntl(out.get(), F_GETFL);
  if (fl < 0 || ::fcntl(out.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  // The new contents must fit before a byte of the old ones changes: their room is reserved
  // first (the file keeps its size and contents meanwhile), so a full disk leaves the old file
  // whole. The old contents are then written over and the file cut to the new length.
  const off_t size = in_st.st_size;
  if (size > 0 && ::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    const int e = errno;
    if (e != EOPNOTSUPP && e != ENOSYS) {
      (void)::ftruncate(out.get(), st.st_size);  // what was reserved past the end goes again
      return e;
    }
    // No reservation on this file system: at least the free room is measured.
    struct statvfs vfs {};
    const auto held = static_cast<unsigned long long>(st.st_blocks) * 512;
    const auto need = static_cast<unsigned long long>(size);
    if (::fstatvfs(out.get(), &vfs) == 0 && need > held &&
        static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < need - held)
      return ENOSPC;
  }
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return errno;
  if (int e = copy_fd(fd_.get(), out.get())) return e;
  if (::ftruncate(out.get(), size) != 0) return errno;
  if ((st.st_mode & 07777) != (in_st.st_mode & 07777)) ::fchmod(out.get(), in_st.st_mode & 07777);
  if (::close(out.release()) != 0) return errno;
  failed_at_target_ = false;
  return 0;
}

void SafeReplace::discard() {
  // Removed while still locked, then closed: found through the folder held open, wherever it went.
  if (!temp_name_.empty() && temp_dir_ >= 0) ::unlinkat(temp_dir_, temp_name_.c_str(), 0);
  temp_name_.clear();
  temp_dir_ = -1;
  fd_.reset();
  cache_.reset();
  elsewhere_ = false;
}

std::string SafeReplace::error_text(int err) const {
  if (err == kNoPrivatePlace) return refusal_;
  if ((err == ENOSPC || err == EDQUOT) && !staged_in_.empty() && !failed_at_target_)
    return fmt::format("{} 空间不足，新内容无法在此暂存（原文件未改动）：{}", staged_in_, os_error_text(err));
  return os_error_text(err);
}

}  // namespace qv
