#include "base/safe_replace.hpp"

#include <fcntl.h>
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

#include "base/file_io.hpp"
#include "base/file_mask.hpp"
#include "base/paths.hpp"
#include "base/unique_name.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// A temporary file not locked by its writer and untouched for this long was left by a crash.
// Its writer creates and locks it in two steps: in the instant between them, a file just made
// must not be taken for one left behind.
constexpr std::time_t kStaleAfterSeconds = 60;

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:08x}{:x}", rng() & 0xFFFFFFFFULL, counter++ & 0xFFFFu);
}

// The folder refuses a new entry, or the replacement of this one (a sticky folder): the target
// itself may still be written.
bool folder_refuses(int err) { return err == EACCES || err == EPERM; }

// Removes the temporary files of earlier writes to the same target that no write holds any more.
void remove_stale_temps(const fs::path& parent, const std::string& prefix) {
  const std::time_t now = std::time(nullptr);
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix) || !is_transfer_temp_name(name)) continue;
    UniqueFd f(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime > now - kStaleAfterSeconds) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the same file under that name (not renamed away and replaced meanwhile).
    struct stat now_st {};
    if (::lstat(it->path().c_str(), &now_st) == 0 && now_st.st_dev == st.st_dev && now_st.st_ino == st.st_ino)
      ::unlink(it->path().c_str());
  }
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

// The cache folder when it is the user's own and closed to others (made so when missing); empty
// when it cannot be used.
fs::path private_cache_dir() {
  const fs::path dir = app_cache_dir();
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return {};
  return dir;
}

}  // namespace

int SafeReplace::open(const std::string& dest, std::optional<mode_t> mode) {
  discard();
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

  const std::string prefix = transfer_temp_prefix(target_.filename().native());
  int err = create_temp(target_.parent_path(), prefix);
  if (err == 0) {
    // The new file takes the old one's place: it keeps what writing into the old one would have
    // kept, its group and its extended attributes (where the system allows).
    if (exists) {
      (void)::fchown(fd_.get(), static_cast<uid_t>(-1), st.st_gid);
      copy_user_attributes(target_, fd_.get());
    }
  } else if (exists && folder_refuses(err)) {
    // The folder takes no new file but the target itself may be written: the new contents are
    // gathered in the cache folder and copied into the target only once they are complete, so a
    // write that fails leaves the old file whole.
    const fs::path cache = private_cache_dir();
    if (cache.empty() || create_temp(cache, prefix) != 0) return open_in_place(mode);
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
  } else if (creation_mask_differs()) {
    ::fchmod(fd_.get(), created_mode(target_, 0666));
  }
  return 0;
}

int SafeReplace::create_temp(const fs::path& dir, const std::string& prefix) {
  remove_stale_temps(dir, prefix);
  int err = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = dir / fmt::format("{}{}.part", prefix, random_suffix());
    int f = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f < 0) {
      err = errno;
      if (err == EEXIST) continue;
      break;
    }
    fd_.reset(f);
    temp_ = candidate;
    // Held until the file has taken the target's name or is removed: tells a later write to the
    // same target that this one is not stale.
    ::flock(f, LOCK_EX | LOCK_NB);
    return 0;
  }
  return err;
}

int SafeReplace::open_in_place(std::optional<mode_t> mode) {
  UniqueFd f;
  struct stat st {};
  if (int err = open_regular(target_.string(), O_WRONLY | O_TRUNC, 0, f, &st)) return err;
  if (mode && ::fchmod(f.get(), copied_mode(target_, *mode)) != 0) return errno;
  fd_ = std::move(f);
  in_place_ = true;
  return 0;
}

int SafeReplace::commit() {
  if (!fd_) return EBADF;
  if (in_place_) {
    in_place_ = false;
    return ::close(fd_.release()) != 0 ? errno : 0;
  }
  // A second descriptor of the same open file keeps the lock until the new file has the target's
  // name, while closing the first one reports a failure to store what was written.
  UniqueFd lock(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  int err = ::close(fd_.release()) != 0 ? errno : 0;
  if (err == 0 && elsewhere_) {
    err = copy_into_target();
  } else if (err == 0) {
    if (::rename(temp_.c_str(), target_.c_str()) == 0) {
      temp_.clear();
      return 0;
    }
    err = errno;
    // The folder takes new files but not this replacement (a sticky folder and another user's
    // file): the contents are written into the target in place.
    if (folder_refuses(err)) err = copy_into_target();
  }
  ::unlink(temp_.c_str());
  temp_.clear();
  elsewhere_ = false;
  return err;
}

int SafeReplace::copy_into_target() {
  UniqueFd in(::open(temp_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  struct stat in_st {};
  if (::fstat(in.get(), &in_st) != 0) return errno;
  UniqueFd out;
  struct stat st {};
  int err = open_regular(target_.string(), O_WRONLY | O_TRUNC, 0, out, &st);
  if (err == kNotRegularFile) return EPERM;
  if (err != 0) return err;
  if (int e = copy_fd(in.get(), out.get())) return e;
  if ((st.st_mode & 07777) != (in_st.st_mode & 07777)) ::fchmod(out.get(), in_st.st_mode & 07777);
  return ::close(out.release()) != 0 ? errno : 0;
}

void SafeReplace::discard() {
  // Removed while still locked, then closed.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  fd_.reset();
  in_place_ = false;
  elsewhere_ = false;
}

}  // namespace qv
