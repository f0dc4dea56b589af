/*
 * Keeps the settings of each creator site and finds, probes and starts the browser used for it.
 * The debugging port and the profile folder depend only on the platform id, so a login, a later
 * publish run and a page dump all reach the same browser and its saved session. Starting the
 * browser returns once its program has been executed, which is before the debugging port answers;
 * a caller that needs the port has to poll the probe afterwards.
 */
#include "publish/platform.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_mask.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "publish/devtools.hpp"
#include "publish/settings.hpp"

namespace qv::publish {

namespace {

std::string site(std::string_view host, std::string_view path) { return std::string(host) + std::string(path); }

// Built on first use and kept until the program ends, so the pointers handed out by platform_conf
// stay valid. Selector lists are tried front to back, which is why the specific entries stand
// before the general ones.
const PlatformConf& xiaohongshu() {
  static const PlatformConf conf{
      "小红书",
      site(kXiaohongshuCreatorSite, "/login"),
      site(kXiaohongshuCreatorSite, "/publish/publish?target=image"),
      site(kXiaohongshuCreatorSite, "/publish/publish?target=video"),
      {"input.upload-input", "input[type=file]"},
      {"input[placeholder*='标题']", ".title-container input", "input.d-text"},
      {".ql-editor", "div[contenteditable='true'][data-placeholder]", "div[contenteditable='true']"},
      "发布",
      18,
  };
  return conf;
}

const PlatformConf& douyin() {
  static const PlatformConf conf{
      "抖音",
      site(kDouyinCreatorSite, "/"),
      site(kDouyinCreatorSite, "/creator-micro/content/upload?default-tab=3"),
      site(kDouyinCreatorSite, "/creator-micro/content/upload"),
      {"input[type=file]"},
      {"input[placeholder*='标题']", "input[placeholder*='作品']", ".title input"},
      {".editor-kit-container [contenteditable='true']", "div[contenteditable='true']"},
      "发布",
      35,
  };
  return conf;
}

// stat follows symbolic links, so a dangling link counts as missing.
bool entry_exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// Marks every descriptor from 3 up as close-on-exec. Runs in a forked child: system calls only.
void cloexec_from_3() {
  // The flag marks the descriptors instead of closing them, so the error pipe still works until
  // exec. When the kernel refuses the call, the loop below marks them one by one up to the soft
  // limit, or up to 65536 when that limit is unknown or infinite.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl {};
  long max_fd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? static_cast<long>(rl.rlim_cur) : 65536;
  for (long fd = 3; fd < max_fd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace

const PlatformConf* platform_conf(std::string_view platform) {
  if (platform == "xiaohongshu") return &xiaohongshu();
  if (platform == "douyin") return &douyin();
  return nullptr;
}

// Separate ports let the browsers of both sites run side by side.
std::uint16_t debug_port_for(std::string_view platform) {
  if (platform == "xiaohongshu") return 9333;
  if (platform == "douyin") return 9334;
  return 9335;
}

const std::vector<std::string>& edge_install_locations() {
  static const std::vector<std::string> locations = {
      "/usr/bin/microsoft-edge-stable",  "/usr/bin/microsoft-edge",          "/usr/bin/microsoft-edge-beta",
      "/usr/bin/microsoft-edge-dev",     "/opt/microsoft/msedge/msedge",     "/opt/microsoft/msedge-beta/msedge",
      "/opt/microsoft/msedge-dev/msedge",
  };
  return locations;
}

std::optional<std::filesystem::path> find_edge() { return find_edge(edge_install_locations()); }

std::optional<std::filesystem::path> find_edge(const std::vector<std::string>& locations) {
  // A hook that is empty or names a missing entry is ignored, and the search goes on with the
  // list.
  if (const char* hook = std::getenv(kTestEdgePathHook); hook != nullptr && hook[0] != '\0' && entry_exists(hook)) {
    return std::filesystem::path(hook);
  }
  for (const auto& loc : locations) {
    if (entry_exists(loc.c_str())) return std::filesystem::path(loc);
  }
  return std::nullopt;
}

std::filesystem::path profile_dir(std::string_view platform) {
  std::string id;
  for (char c : platform) {
    // Dropping every other character, '/' and '.' included, keeps the folder directly below the
    // data directory: "a/../b" becomes "ab".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') id.push_back(c);
  }
  fs::path dir = app_data_dir() / ("publish-profile-" + id);
  try {
    create_dir_all(dir);
  } catch (const std::system_error& e) {
    fail(os_error_text(e.code()));
  }
  return dir;
}

std::optional<std::string> probe_devtools(std::uint16_t port) {
  std::string url = fmt::format("http://127.0.0.1:{}/json/version", port);
  std::string body;
  try {
    body = get_loopback(url, std::chrono::seconds(2));
  } catch (const ClientError&) {
    return std::nullopt;
  }
  Json doc = parse_json(body);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("Browser");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto& browser = it->get_ref<const std::string&>();
  // Another local service may hold the port and answer with JSON, so the product name has to match
  // as well.
  if (browser.find("Edg") == std::string::npos && browser.find("Chrom") == std::string::npos) return std::nullopt;
  return url;
}

void launch_edge(const std::filesystem::path& edge, std::uint16_t port, const std::filesystem::path& profile,
                 const std::string& start_url) {
  std::vector<std::string> args = {
      edge.string(),
      fmt::format("--remote-debugging-port={}", port),
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      start_url,
  };
  // The argument list is built before the fork because a child forked from a threaded program must
  // not allocate memory.
  std::vector<char*> argv = c_string_vector(args);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category());
  UniqueFd report_r(fds[0]), report_w(fds[1]);

  const mode_t user_mask = user_file_mask();  // the browser saves files as the user expects
  pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::system_category());
  if (child == 0) {
    // Intermediate child: start the browser and leave at once, so the browser is re-parented and
    // reaped by the system rather than by us.
    pid_t grandchild = ::fork();
    // This process ends here whether or not the second fork worked. _exit skips the exit handlers
    // and buffered output copied from the parent.
    if (grandchild != 0) {
      if (grandchild < 0) {
        int err = errno;
        (void)!::write(report_w.get(), &err, sizeof err);
      }
      ::_exit(0);
    }
    ::setsid();
    ::umask(user_mask);
    // Blocked and ignored signals survive exec, so both the mask and the handlers are reset;
    // otherwise the browser would inherit ours.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // If one of the standard descriptors was closed, open may have returned 0, 1 or 2, which
      // must stay open.
      if (null_fd > 2) ::close(null_fd);
    }
    cloexec_from_3();
    ::execv(argv[0], argv.data());
    // Reached only when execv failed. errno is copied first because write may change it.
    int err = errno;
    (void)!::write(report_w.get(), &err, sizeof err);
    ::_exit(127);
  }
  // The parent must drop its own write end first, or the read below would never see the end of the
  // pipe.
  report_w.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    // Blocks until the grandchild has executed the browser or failed. No bytes means that exec
    // closed the pipe; a full int is the errno of a failed fork or exec, for example ENOENT for a
    // missing program.
    n = ::read(report_r.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) throw std::system_error(err, std::system_category());
}

void platform_login(AppHandle& app, const std::string& platform) {
  const PlatformConf* conf = platform_conf(platform);
  // Checked before anything else because profile_dir would create a folder, and debug_port_for
  // would return 9335, for an unknown platform too.
  if (conf == nullptr) fail("不支持的平台");
  auto edge = find_edge();
  if (!edge) fail("未找到 Edge 浏览器，请先安装 Microsoft Edge");
  fs::path profile = profile_dir(platform);
  std::uint16_t port = debug_port_for(platform);
  try {
    launch_edge(*edge, port, profile, conf->login_url);
  } catch (const std::system_error& e) {
    fail(os_error_text(e.code()));
  }
}

}  // namespace qv::publish
