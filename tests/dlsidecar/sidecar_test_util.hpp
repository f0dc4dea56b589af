/*
 * Helpers for sidecar tests: they lay out programs and manifests on disk, switch the working
 * folder, and watch processes through /proc, so they need Linux. A fake service script appends its
 * pid and settings to a notes file; read_notes parses that file, and the pids it returns can be
 * handed to process_state. wait_until polls for conditions that another process reaches in its own
 * time.
 */
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "dlsidecar/sidecar.hpp"
#include "env_var.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"
#include "zip_writer.hpp"

namespace qv::test {

namespace fs = std::filesystem;

// Runs in another working folder for the life of the guard.
class WorkingDir {
 public:
  // The old folder is saved before the switch, so a failed switch leaves nothing to undo. The
  // working folder belongs to the whole process, so other threads see the change too.
  explicit WorkingDir(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~WorkingDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The error text of a call that must fail with a CommandError.
template <class F>
std::string error_of(F&& f) {
  try {
    // Exceptions of other types pass through to the test.
    f();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "<no error>";
}

inline void make_program(const fs::path& p, const std::string& text = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(p.parent_path());
  write_file(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

inline void write_manifest(const fs::path& resource_dir, const std::string& text) {
  fs::create_directories(resource_dir);
  write_file(resource_dir / "kst-manifest.json", text);
}

// "R" running, "Z" zombie, "" gone.
inline std::string process_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return "";
  // The command name sits in parentheses and may itself hold spaces or ")", so the search runs
  // from the end: "42 (a) b) S 7" gives "S".
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? "" : line.substr(close + 2, 1);
}

// Children of this process, alive or not yet reaped.
inline std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    // A process may exit between the listing and this read; it is then skipped.
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A service that starts at once but never listens.
inline const char* kSilentService =
    "#!/bin/sh\necho $$ >> \"$FAKE_SIDECAR_PIDS\"\necho \"env $KST_HOST $KST_PORT $(pwd)\" >> \"$FAKE_SIDECAR_PIDS\"\nexec sleep 600\n";

template <class Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so even a zero limit tests the condition once.
  return pred();
}

// Lines the fake service wrote: its pids, then "env HOST PORT CWD".
struct FakeNotes {
  // The script appends, so repeated starts add up, oldest first. Its exec keeps the pid, so the
  // noted pid is that of the sleep.
  std::vector<pid_t> pids;
  std::string host;
  int port = 0;
  std::string cwd;
};

// A missing file gives empty notes, so this can be polled before the service has written.
inline FakeNotes read_notes(const fs::path& file) {
  FakeNotes n;
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("env ", 0) == 0) {
      std::istringstream in(line.substr(4));
      in >> n.host >> n.port;
      // Taking the rest of the line keeps spaces in the path: "env h 80 /tmp/a b" gives cwd
      // "/tmp/a b" once the separating space is dropped.
      std::getline(in, n.cwd);
      if (!n.cwd.empty() && n.cwd[0] == ' ') n.cwd.erase(0, 1);
    } else if (!line.empty()) {
      n.pids.push_back(static_cast<pid_t>(std::stol(line)));
    }
  }
  return n;
}

inline std::string fake_sidecar_source() { return read_file(QV_FAKE_SIDECAR); }

}  // namespace qv::test
