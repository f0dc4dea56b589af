// Finding the service program, starting it on a free local port, its status and stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "sidecar.hpp"
#include "slot.hpp"


namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// A relative program path is made absolute against the shell's working folder, so the test
// and the start see the same file whatever folder the service is started in.
fs::path absolute_path(const fs::path& p) {
  if (p.empty() || p.is_absolute()) return p;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

// The manifest's version when it can serve as a folder name; nothing otherwise.
std::optional<std::string> manifest_version(const SidecarPlaces& places) {
  try {
    ResolvedManifest m = read_manifest(places);
    if (!is_plain_version(m.version)) return std::nullopt;
    return m.version;
  } catch (const CommandError&) {
    return std::nullopt;
  }
}

// Whether the files of a development folder could have been put there by someone else: the
// owner must be this user or root, and neither the group nor others may write. Answers the
// reason when not, nothing when the file is trusted. `p` is judged as it is (no link followed).
std::optional<std::string> foreign_writable(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fmt::format("{}: {}", p.string(), std::strerror(errno));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return fmt::format("{} belongs to another user", p.string());
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("{} is writable by other users", p.string());
  return std::nullopt;
}

// The same for a file reached through links: the folder of every link on the way, and the file
// itself, in their resolved places.
std::optional<std::string> foreign_writable_chain(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    fs::path folder = fs::canonical(p.parent_path(), ec);
    if (ec) return fmt::format("{}: {}", p.parent_path().string(), ec.message());
    if (auto why = foreign_writable(folder)) return why;
    p = folder / p.filename();
    if (auto why = foreign_writable(p)) return why;
    if (!fs::is_symlink(p, ec)) return std::nullopt;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return fmt::format("{}: {}", p.string(), ec.message());
    p = target.is_absolute() ? target : folder / target;
  }
  return fmt::format("{}: too many links", p.string());
}

// A folder found beside the working folder is used only when nobody else can have put its
// script or interpreter there (a shared temporary folder is the usual case).
std::optional<std::string> untrusted_dev_folder(const fs::path& folder, const fs::path& interpreter) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return fmt::format("{}: {}", folder.string(), ec.message());
  if (auto why = foreign_writable(real)) return why;
  if (auto why = foreign_writable_chain(folder / "sidecar.py")) return why;
  if (interpreter.is_absolute()) {
    // The environment's folders (venv, venv/bin), then the interpreter and what it links to.
    for (const fs::path& f : {interpreter.parent_path().parent_path(), interpreter.parent_path()}) {
      fs::path r = fs::canonical(f, ec);
      if (ec) return fmt::format("{}: {}", f.string(), ec.message());
      if (auto why = foreign_writable(r)) return why;
    }
    if (auto why = foreign_writable_chain(interpreter)) return why;
  }
  return std::nullopt;
}

}  // namespace

fs::path venv_python(const fs::path& folder, std::string_view env_name) {
  return folder / std::string(env_name) / "bin" / "python";
}

SidecarLaunch locate_sidecar(const SidecarPlaces& places, const std::optional<std::string>& explicit_path) {
  // 1. A path the caller gives; when given and not found, nothing else is tried.
  if (explicit_path) {
    std::string trimmed(trim(*explicit_path));
    if (!trimmed.empty()) {
      fs::path p = absolute_path(fs::path(trimmed));
      if (!regular_file(p)) fail(fmt::format("指定的 sidecar 不存在：{}", trimmed));
      return SidecarLaunch{p, {}, p.parent_path(), std::string(kModeExplicit)};
    }
  }
  // 2. The environment variable, taken unchanged.
  if (const char* env = std::getenv("KST_SIDECAR"); env != nullptr && env[0] != '\0' && valid_utf8(env)) {
    fs::path p = absolute_path(fs::path(env));
    if (regular_file(p)) return SidecarLaunch{p, {}, p.parent_path(), std::string(kModeEnv)};
  }
  // 3. The installed version; 4. the older layout's program directly in the root.
  std::optional<fs::path> root;
  try {
    root = sidecar_root(places);
  } catch (const CommandError&) {
  }
  if (root) {
    if (auto version = manifest_version(places)) {
      fs::path program = *root / *version / kSidecarProgramName;
      if (regular_file(program)) return SidecarLaunch{program, {}, *root / *version, std::string(kModeInstalled)};
    }
    fs::path old = *root / kSidecarProgramName;
    if (regular_file(old)) return SidecarLaunch{old, {}, *root, std::string(kModeInstalled)};
  }
  // 5. Packaged with the application's resources.
  if (!places.resource_dir.empty()) {
    const fs::path& res = places.resource_dir;
    for (const fs::path& p : {res / "kst" / "kst-sidecar" / "kst-sidecar", res / "resources" / "kst" / "kst-sidecar" / "kst-sidecar",
                              res / "kst" / "kst-sidecar"}) {
      fs::path abs = absolute_path(p);
      if (regular_file(abs)) return SidecarLaunch{abs, {}, abs.parent_path(), std::string(kModePackaged)};
    }
  }
  // 6. Development: a folder holding sidecar.py, run by a virtual environment's interpreter.
  // The folder the user names is taken as it is; the ones beside the working folder only when
  // no other user can write them.
  std::vector<std::pair<fs::path, bool>> folders;  // folder, checked for other writers
  if (const char* dir = std::getenv("KST_SIDECAR_DIR"); dir != nullptr && dir[0] != '\0') {
    folders.emplace_back(absolute_path(fs::path(dir)), false);
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    for (const char* rel : {"../sidecar", "sidecar", "../../kestro-tools", "../kestro-tools"})
      folders.emplace_back(cwd / rel, true);
  }
  for (const auto& [folder, checked] : folders) {
    fs::path script = folder / "sidecar.py";
    if (!regular_file(script)) continue;
    fs::path interpreter = "python3";
    if (regular_file(venv_python(folder, "venv312"))) interpreter = venv_python(folder, "venv312");
    else if (regular_file(venv_python(folder, "venv"))) interpreter = venv_python(folder, "venv");
    if (checked) {
      if (auto why = untrusted_dev_folder(folder, interpreter)) {
        std::fprintf(stderr, "companion: not using %s: %s\n", folder.lexically_normal().c_str(), why->c_str());
        continue;
      }
    }
    return SidecarLaunch{interpreter, {script.string()}, folder, std::string(kModeDevelopment)};
  }
  fail(
      "未找到Kestro后端（sidecar）。正式版请先执行 build-sidecar，开发态请确认同级目录存在 kestro-tools/sidecar.py（或设置环境变量 "
      "KST_SIDECAR）。");
}

bool port_ready(std::uint16_t port, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

Json running_status(std::uint16_t port, const std::string& mode) {
  Json j = Json::object();
  j["running"] = true;
  j["port"] = port;
  j["url"] = fmt::format("http://127.0.0.1:{}/", port);
  j["mode"] = mode;
  return j;
}

Json not_running_status() {
  Json j = Json::object();
  j["running"] = false;
  j["port"] = 0;
  j["url"] = "";
  j["mode"] = "";
  return j;
}

namespace {

std::uint16_t pick_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail(fmt::format("无法分配本地端口：{}", os_error_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
    fail(fmt::format("无法分配本地端口：{}", os_error_text(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail(fmt::format("读取本地端口失败：{}", os_error_text(errno)));
  }
  return ntohs(addr.sin_port);  // the socket closes here; the port is not held for the service
}

// Starts the launch in a process group of its own, with the shell's environment plus
// KST_PORT and KST_HOST, and the shell's standard streams. Answers the pid.
pid_t start_process(const SidecarLaunch& launch, std::uint16_t port) {
  std::vector<std::string> env =
      environment_with({{"KST_PORT", fmt::format("{}", port)}, {"KST_HOST", "127.0.0.1"}});
  std::string program = launch.program.string();
  std::vector<std::string> args{program};
  args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, launch.working_dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  SpawnAttributes attrs(/*own_process_group=*/true);
  pid_t pid = -1;
  int rc = spawn_program(&pid, program, &fa, attrs, args, env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) fail(fmt::format("启动后端失败（{}）：{}", path_text(launch.program), os_error_text(rc)));
  return pid;
}

std::string wait_status_text(int status) {
  ProcessResult r;
  r.set_wait_status(status);
  return r.status_text();
}

}  // namespace

Json dl_sidecar_ensure(const SidecarPlaces& places, const std::optional<std::string>& explicit_path,
                       const EnsureLimits& limits) {
  auto& slot = sidecar::sidecar_slot();
  struct Started {
    std::uint16_t port;
    std::string mode;
    std::uint64_t generation;
    fs::path program;
  };
  std::unique_ptr<sidecar::SidecarProcess> replaced;
  std::optional<Json> answer;
  Started started{};
  slot.with_lock([&](sidecar::SlotState& st) {
    if (st.broken) fail("sidecar 状态锁异常");
    if (st.record) {
      if (!st.record->child.has_exited() && port_ready(st.record->port)) {
        answer = running_status(st.record->port, st.record->mode);
        return;
      }
      replaced = std::move(st.record);  // dead or deaf: killed and replaced below
      replaced->child.kill_and_reap();
    }
    SidecarLaunch launch = locate_sidecar(places, explicit_path);
    std::uint16_t port = pick_port();
    pid_t pid = start_process(launch, port);
    auto rec = std::make_unique<sidecar::SidecarProcess>(launch.mode, pid, port, st.next_generation++);
    started = Started{port, launch.mode, rec->generation, launch.program};
    st.record = std::move(rec);
  });
  if (answer) return *answer;

  // Readiness: the lock is not held while waiting, so status and stop stay answerable.
  auto deadline = Clock::now() + limits.ready_deadline;
  while (Clock::now() < deadline) {
    if (port_ready(started.port, limits.probe_timeout)) return running_status(started.port, started.mode);
    // A service that ended during the wait will never answer: report how it ended at once.
    std::optional<std::string> ended;
    slot.with_lock([&](sidecar::SlotState& st) {
      if (st.broken || !st.record || st.record->generation != started.generation) return;
      if (st.record->child.has_exited()) {
        auto rec = std::move(st.record);
        ended = wait_status_text(rec->child.reap_status());
      }
    });
    if (ended) fail(fmt::format("启动后端失败（{}）：{}", path_text(started.program), *ended));
    std::this_thread::sleep_for(limits.probe_pause);
  }
  std::unique_ptr<sidecar::SidecarProcess> timed_out;
  slot.with_lock([&](sidecar::SlotState& st) {
    if (st.broken) return;
    timed_out = std::move(st.record);  // whatever the record holds at this moment
  });
  if (timed_out) timed_out->child.kill_and_reap();
  fail(fmt::format("后端已拉起但 {} 端口在 60 秒内未就绪，请重试或检查后端日志。", started.port));
}

Json dl_sidecar_status() {
  auto& slot = sidecar::sidecar_slot();
  try {
    return slot.with_lock([&](sidecar::SlotState& st) -> Json {
      if (st.broken || !st.record) return not_running_status();
      if (!st.record->child.has_exited() && port_ready(st.record->port)) {
        return running_status(st.record->port, st.record->mode);
      }
      return not_running_status();
    });
  } catch (...) {
    return not_running_status();
  }
}

void dl_sidecar_stop() { stop_sidecar(); }

Json sidecar_status(const SidecarPlaces& places) {
  Json j = Json::object();
  bool installed = false;
  std::string need_version;
  try {
    ResolvedManifest m = read_manifest(places);
    // A version that cannot be a folder name counts as no version at all.
    if (is_plain_version(m.version)) {
      need_version = m.version;
      installed = regular_file(version_exe_path(places, m.version));
    }
  } catch (const CommandError&) {
  }
  bool local = false;
  try {
    SidecarLaunch l = locate_sidecar(places, std::nullopt);
    local = l.mode == kModePackaged || l.mode == kModeDevelopment;
  } catch (const CommandError&) {
  }
  j["installed"] = installed;
  j["version"] = installed ? need_version : std::string();
  j["need_version"] = need_version;
  j["has_local_source"] = local;
  return j;
}

Json dl_sidecar_installed(const SidecarPlaces& places) {
  try {
    return sidecar_status(places);
  } catch (...) {
    Json j = Json::object();
    j["installed"] = false;
    j["version"] = "";
    j["need_version"] = "";
    j["has_local_source"] = false;
    return j;
  }
}

}  // namespace qv
