#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/paths.hpp"

namespace qv {

namespace {

constexpr const char* kLockName = ".instance.lock";
// Where a later start writes one byte to ask for the window: a named pipe the holder of the lock
// keeps open for reading (and writing, so that it never sees an end of file).
constexpr const char* kRequestsName = ".instance.present";

}  // namespace

InstanceClaim InstanceClaim::take(const std::filesystem::path& data_dir) {
  InstanceClaim claim;
  try {
    create_dir_all(data_dir);
  } catch (const std::system_error& e) {
    claim.error_ = fmt::format("创建数据目录失败：{}（{}）", os_error_text(e.code()), data_dir.string());
    return claim;
  } catch (const std::exception& e) {
    claim.error_ = e.what();
    return claim;
  }
  const std::filesystem::path lock_path = data_dir / kLockName;
  claim.lock_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim.lock_) {
    claim.error_ = fmt::format("无法打开锁文件 {}：{}", lock_path.string(), os_error_text(errno));
    return claim;
  }
  while (::flock(claim.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      claim.lock_.reset();
      claim.state_ = State::Running;
      return claim;
    }
    claim.error_ = fmt::format("无法锁定锁文件 {}：{}", lock_path.string(), os_error_text(errno));
    claim.lock_.reset();
    return claim;
  }
  // A pipe left by an ended copy is made anew: nobody may be holding an old one open.
  const std::filesystem::path pipe_path = data_dir / kRequestsName;
  ::unlink(pipe_path.c_str());
  if (::mkfifo(pipe_path.c_str(), 0600) == 0)
    claim.requests_.reset(::open(pipe_path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  // Without the pipe this copy still runs alone; a later start then only ends.
  claim.state_ = State::First;
  return claim;
}

bool InstanceClaim::drain_requests() const {
  if (!requests_) return false;
  bool asked = false;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(requests_.get(), buf, sizeof buf);
    if (n > 0) {
      asked = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return asked;
  }
}

bool ask_running_copy_to_present(const std::filesystem::path& data_dir) {
  const std::filesystem::path pipe_path = data_dir / kRequestsName;
  // Non-blocking: a pipe nobody reads fails at once (ENXIO) instead of waiting for a reader.
  UniqueFd fd(::open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) return false;
  const char byte = 'p';
  for (;;) {
    ssize_t n = ::write(fd.get(), &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace qv
