/*
 * Moves bytes between descriptors and opens files, giving system errors back as return values.
 * copy_fd falls back to a user-space loop that drains each read through write_all, while
 * open_regular hands over its descriptor only after its checks pass.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace qv {

int write_all(int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write of 3 out of 10 bytes leaves 7 for the next round.
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

int copy_fd(int in, int out) {
  for (;;) {
    // Null offsets advance both descriptors' own positions, so the fallback loop below resumes
    // where a partial kernel copy stopped.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF) return errno;
    break;
  }
  // The kernel cannot copy between these two: a plain read/write loop.
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int err = write_all(out, buf.data(), static_cast<std::size_t>(r))) return err;
  }
}

int open_regular(const std::string& path, int flags, mode_t mode, UniqueFd& out, struct stat* st) {
  const bool truncate = (flags & O_TRUNC) != 0;
  UniqueFd fd(::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return errno == ENXIO ? kNotRegularFile : errno;  // ENXIO: a FIFO nobody reads
  if (::fstat(fd.get(), st) != 0) return errno;
  if (!S_ISREG(st->st_mode)) return kNotRegularFile;
  // O_NONBLOCK was needed only for the open; it is cleared even when the caller's flags included
  // it.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  if (truncate && st->st_size != 0) {
    if (::ftruncate(fd.get(), 0) != 0) return errno;
    // fstat ran before the truncation, so the reported size is corrected here.
    st->st_size = 0;
  }
  out = std::move(fd);
  return 0;
}

}  // namespace qv
