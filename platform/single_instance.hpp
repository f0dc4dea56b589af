#pragma once
// One running copy of the program per data folder. The first start holds a lock on a file in the
// data folder for its whole life; a later start finds it held, asks the running copy to present its
// main window and ends. The lock is the kernel's (flock): it goes with the process, so a copy that
// crashed or was killed never blocks the next start.
#include <filesystem>
#include <string>

#include "base/unique_fd.hpp"

namespace qv {

class InstanceClaim {
 public:
  enum class State { First, Running, Failed };

  // Takes the lock of `data_dir` (created, private, when missing). First: this process holds it
  // and present_requests() is the descriptor that becomes readable when a later start asks for the
  // window. Running: another process holds it. Failed: error() tells why nothing could be decided.
  static InstanceClaim take(const std::filesystem::path& data_dir);

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  int present_requests() const { return requests_.get(); }

  // Reads away what later starts sent; true when at least one asked for the window.
  bool drain_requests() const;

 private:
  State state_ = State::Failed;
  std::string error_;
  UniqueFd lock_;
  UniqueFd requests_;
};

// Asks the copy running on `data_dir` to present its main window. Never blocks: false when no copy
// listens (it is just starting or ending) or the request cannot be written.
bool ask_running_copy_to_present(const std::filesystem::path& data_dir);

}  // namespace qv
