#include "base/file_io.hpp"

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
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

int copy_fd(int in, int out) {
  for (;;) {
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

}  // namespace qv
