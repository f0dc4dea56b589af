#pragma once
#include <spawn.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  // Takes how the child ended from a waitpid() status.
  void set_wait_status(int status);
};

struct ProcessOptions {
  bool capture_output = true;  // false: standard output and error go to /dev/null
  // Where standard output and error go as they are read, piece by piece; a stream without one is
  // collected whole into `ProcessResult::out` or `err`. A caller that keeps only what it uses
  // costs no more memory however much the child prints.
  std::function<void(std::string_view)> on_out;
  std::function<void(std::string_view)> on_err;
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// The current environment with `overrides` put in place of (or beside) variables of the same name.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides);

// A NULL-terminated char* vector over strings that outlive it (argv and envp for the spawn calls).
std::vector<char*> c_string_vector(std::vector<std::string>& items);

// Spawn attributes every child of ours gets: default SIGPIPE disposition and an empty signal
// mask, optionally a process group of its own.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool own_process_group = false);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// posix_spawnp when the program has no slash, posix_spawn otherwise. Returns 0 or an errno.
// Callers that pass file actions end them with posix_spawn_file_actions_addclosefrom_np(fa, 3),
// so that a child holds only its standard streams; without actions, that is done here.
int spawn_program(pid_t* pid, const std::string& program, const posix_spawn_file_actions_t* actions,
                  const SpawnAttributes& attrs, std::vector<std::string>& argv, std::vector<std::string>& env);

// Runs argv[0] (looked up on PATH when it has no slash) with argv as its argument vector:
// no shell, no descriptor of ours beyond the standard streams, standard input from /dev/null,
// standard output and error drained together so a talkative child cannot stall. Waits for it to
// end; once it has ended, what it left in the pipes is read and nothing more, so a process it
// started in the background that still holds them does not keep the call waiting. Throws
// std::system_error (errno) when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// For tests: run_process watches for a child's end as on a system where no pidfd can be opened
// (its state asked a few times a second) while `on` holds.
void poll_for_child_exit_for_testing(bool on);

}  // namespace qv
