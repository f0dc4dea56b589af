#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

struct ProcessResult {
  bool exited = false;  // ended normally with `exit_code`
  int exit_code = -1;
  int signal = 0;       // the signal that ended it, when !exited
  std::string out;
  std::string err;
  bool success() const { return exited && exit_code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string status_text() const;
};

struct ProcessOptions {
  bool capture_output = true;  // false: standard output and error go to /dev/null
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// Runs argv[0] (looked up on PATH when it has no slash) with argv as its argument vector:
// no shell, standard input from /dev/null, standard output and error drained together so a
// talkative child cannot stall. Waits for it to end. Throws std::system_error (errno) when the
// program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

}  // namespace qv
