#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

namespace {

std::atomic<bool> g_poll_for_exit{false};

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category());
  }
  return status;
}

// Whether the child has ended; reaps it and sets `status` when it has.
bool reaped(pid_t pid, int& status) {
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) throw std::system_error(errno, std::system_category());
  }
}

// Reads both pipes while the child runs, handing what arrives to the caller's sinks or collecting
// it; once it has ended, reads only what is queued in them at that moment (a process it left behind
// may hold them open and write on). Answers the child's wait status.
int collect_until_exit(pid_t pid, UniqueFd& out_r, UniqueFd& err_r, const ProcessOptions& opts, ProcessResult& result) {
  auto deliver = [&](int i, const char* data, std::size_t n) {
    const auto& sink = i == 0 ? opts.on_out : opts.on_err;
    if (sink) sink(std::string_view(data, n));
    else (i == 0 ? result.out : result.err).append(data, n);
  };
  UniqueFd* pipes[2] = {&out_r, &err_r};
  // The child's end shows as a readable descriptor; without one, its state is asked a few times a second.
  UniqueFd exit_fd(g_poll_for_exit ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr int kAskEveryMs = 50;
  char buf[65536];
  int status = 0;
  auto read_once = [&](int i) {
    while (true) {
      ssize_t r = ::read(pipes[i]->get(), buf, sizeof buf);
      if (r > 0) {
        deliver(i, buf, static_cast<std::size_t>(r));
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r == 0 || errno != EAGAIN) {
        pipes[i]->reset();
      }
      return;
    }
  };
  while (true) {
    pollfd fds[3];
    int idx[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!*pipes[i]) continue;
      fds[n] = {pipes[i]->get(), POLLIN, 0};
      idx[n++] = i;
    }
    if (n == 0) {
      // Both streams closed: only the child's end is left to wait for.
      status = wait_blocking(pid);
      break;
    }
    const nfds_t pipe_count = n;
    if (exit_fd) fds[n++] = {exit_fd.get(), POLLIN, 0};
    int ready = ::poll(fds, n, exit_fd ? -1 : kAskEveryMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      status = wait_blocking(pid);  // the pipes cannot be watched: what is queued is still read below
      break;
    }
    for (nfds_t k = 0; k < pipe_count; ++k) {
      if (fds[k].revents != 0) read_once(idx[k]);
    }
    bool may_have_ended = !exit_fd || fds[pipe_count].revents != 0;
    if (may_have_ended && reaped(pid, status)) break;
  }
  // What the child wrote before it ended is in the pipes now; anything after it is not its own.
  for (int i = 0; i < 2; ++i) {
    if (!*pipes[i]) continue;
    int queued = 0;
    if (::ioctl(pipes[i]->get(), FIONREAD, &queued) != 0) queued = 0;
    ::fcntl(pipes[i]->get(), F_SETFL, ::fcntl(pipes[i]->get(), F_GETFL) | O_NONBLOCK);
    std::size_t left = static_cast<std::size_t>(std::max(queued, 0));
    while (left > 0 && *pipes[i]) {
      ssize_t r = ::read(pipes[i]->get(), buf, std::min(left, sizeof buf));
      if (r > 0) {
        deliver(i, buf, static_cast<std::size_t>(r));
        left -= static_cast<std::size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    pipes[i]->reset();
  }
  return status;
}

}  // namespace

void poll_for_child_exit_for_testing(bool on) { g_poll_for_exit = on; }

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
  int status = 0;
  if (opts.capture_output) {
    out_w.reset();
    err_w.reset();
    status = collect_until_exit(pid, out_r, err_r, opts, result);
  } else {
    status = wait_blocking(pid);
  }
  result.set_wait_status(status);
  return result;
}

}  // namespace qv
