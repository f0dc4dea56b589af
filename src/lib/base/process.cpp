#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/file_mask.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace qv {

std::string ProcessResult::status_text() const {
  if (exited) return fmt::format("exit status: {}", exit_code);
  const char* abbrev = sigabbrev_np(signal);
  if (abbrev != nullptr) return fmt::format("signal: {} (SIG{})", signal, abbrev);
  return fmt::format("signal: {}", signal);
}

void ProcessResult::set_wait_status(int status) {
  if (WIFEXITED(status)) {
    exited = true;
    exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    signal = WTERMSIG(status);
  }
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> overrides(extra.begin(), extra.end());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    if (overrides.count(key) == 0) env.emplace_back(kv);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> c_string_vector(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

SpawnAttributes::SpawnAttributes(bool own_process_group) {
  posix_spawnattr_init(&attr_);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr_, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_process_group) {
    posix_spawnattr_setpgroup(&attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr_, flags);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

int spawn_program(pid_t* pid, const std::string& program, const posix_spawn_file_actions_t* actions,
                  const SpawnAttributes& attrs, std::vector<std::string>& argv, std::vector<std::string>& env) {
  // Without actions of the caller's, the child still holds nothing but its standard streams.
  posix_spawn_file_actions_t own;
  bool own_actions = false;
  if (actions == nullptr) {
    posix_spawn_file_actions_init(&own);
    posix_spawn_file_actions_addclosefrom_np(&own, 3);
    actions = &own;
    own_actions = true;
  }
  struct Release {
    posix_spawn_file_actions_t* fa;
    ~Release() {
      if (fa != nullptr) posix_spawn_file_actions_destroy(fa);
    }
  } release{own_actions ? &own : nullptr};
  std::vector<char*> cargv = c_string_vector(argv);
  std::vector<char*> cenv = c_string_vector(env);
  bool use_path = program.find('/') == std::string::npos;
  UserMaskForChild user_mask;  // the started program creates files as the user expects
  return use_path ? ::posix_spawnp(pid, program.c_str(), actions, attrs.get(), cargv.data(), cenv.data())
                  : ::posix_spawn(pid, program.c_str(), actions, attrs.get(), cargv.data(), cenv.data());
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) throw std::system_error(EINVAL, std::system_category());
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (opts.capture_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category());
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      throw std::system_error(e, std::system_category());
    }
  }
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.capture_output) {
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child holds its standard streams and nothing else of ours (sockets, files, pipes of other
  // children), whether or not they were opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  SpawnAttributes attrs;
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment_with(opts.extra_env);
  pid_t pid = -1;
  int rc = spawn_program(&pid, argv[0], &fa, attrs, args, env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::system_error(rc, std::system_category());

  ProcessResult result;
  if (opts.capture_output) {
    out_w.reset();
    err_w.reset();
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category());
  }
  result.set_wait_status(status);
  return result;
}

}  // namespace qv
