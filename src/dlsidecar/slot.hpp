#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace qv::sidecar {

// A started service process. The child leads its own process group.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Whether the process has ended, asked without waiting and without reaping it.
  // A failure of the question counts as still running.
  bool has_exited();
  // Kills the process group (SIGKILL) and reaps the leader. Never signals after reaping.
  void kill_and_reap();
  // Reaps an ended process (killing what is left of its group) and returns its wait status.
  int reap_status();

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

struct SidecarProcess {
  SidecarProcess(std::string m, pid_t pid, std::uint16_t p, std::uint64_t g)
      : mode(std::move(m)), child(pid), port(p), generation(g) {}
  std::string mode;
  ChildProcess child;
  std::uint16_t port = 0;
  std::uint64_t generation = 0;  // tells one started process from the next
};

struct SlotState {
  bool broken = false;
  std::unique_ptr<SidecarProcess> record;
  std::uint64_t next_generation = 1;
};

// The one process-wide record of the running service, behind a lock with a broken mark.
class SidecarSlot {
 public:
  // Runs fn(state) holding the lock. A CommandError passes through as an ordinary answer;
  // any other failure that unwinds through here marks the lock broken for good.
  template <class F>
  auto with_lock(F&& fn) -> decltype(fn(std::declval<SlotState&>())) {
    std::lock_guard<std::mutex> g(mutex_);
    try {
      return fn(state_);
    } catch (const CommandError&) {
      throw;
    } catch (...) {
      state_.broken = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  SlotState state_;
};

SidecarSlot& sidecar_slot();

}  // namespace qv::sidecar
