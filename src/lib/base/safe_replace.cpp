#include "base/safe_replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_mask.hpp"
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

}  // namespace

int SafeReplace::open(const std::string& dest, std::optional<mode_t> mode) {
  discard();
  if (dest.empty()) return ENOENT;
  if (has_nul(dest)) return EINVAL;
  target_ = dest;
  // Through a symbolic link the file it points to is replaced; the link stays a link.
  struct stat lst {};
  if (::lstat(dest.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(dest.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
  }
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

  const fs::path parent = target_.parent_path();
  const std::string prefix = transfer_temp_prefix(target_.filename().native());
  remove_stale_temps(parent, prefix);
  int err = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = parent / fmt::format("{}{}.part", prefix, random_suffix());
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
    if (mode) {
      if (::fchmod(f, copied_mode(target_, *mode)) != 0) {
        err = errno;
        discard();
        return err;
      }
    } else if (exists) {
      // A file that replaces an earlier one keeps its permission bits where the system allows.
      ::fchmod(f, st.st_mode & 07777);
    } else if (creation_mask_differs()) {
      ::fchmod(f, created_mode(target_, 0666));
    }
    return 0;
  }
  if (exists && folder_refuses(err)) return open_in_place(mode);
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
  if (err == 0) {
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
}

}  // namespace qv
