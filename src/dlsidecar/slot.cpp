#include "slot.hpp"

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "base/error.hpp"
#include "sidecar.hpp"

namespace qv::sidecar {

bool ChildProcess::has_exited() {
  if (reaped_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so its pid (and group id) cannot be reused
  // before the group is killed and the child is reaped in kill_and_reap().
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return false;  // a failed question counts as still running
  if (info.si_pid == 0) return false;
  exited_ = true;
  return true;
}

void ChildProcess::kill_and_reap() {
  if (reaped_ || pid_ <= 0) return;
  // The child leads its own process group; killing the group also ends any helper it
  // started. The leader is not yet reaped here, so the ids still name our processes.
  ::kill(-pid_, SIGKILL);
  if (!exited_) ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = status;
  reaped_ = true;
  exited_ = true;
}

int ChildProcess::reap_status() {
  kill_and_reap();  // helpers of an ended service go with it
  return status_;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

SidecarSlot& sidecar_slot() {
  static SidecarSlot slot;
  return slot;
}

}  // namespace qv::sidecar

namespace qv {

void stop_sidecar() {
  auto& slot = sidecar::sidecar_slot();
  std::unique_ptr<sidecar::SidecarProcess> taken;
  slot.with_lock([&](sidecar::SlotState& st) {
    if (st.broken) fail("sidecar 状态锁异常");
    taken = std::move(st.record);
  });
  // Killing and reaping happens outside the lock; the record is already empty.
  if (taken) taken->child.kill_and_reap();
}

}  // namespace qv
