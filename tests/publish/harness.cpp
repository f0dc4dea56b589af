/*
 * Gives the publish tests their network, child processes and recorded events. Before any test
 * runs, main() tries to move the process into its own network namespace, and the outcome decides
 * which port the fake site uses and whether a lock file must be taken. A browser test claims the
 * network, sets up its environment and folder, then starts the site and the browser as child
 * processes, each start waiting until the other side answers. Cleanup rests on destructors:
 * dropping a child object kills its process group, so an exception or a failed assertion leaves no
 * server behind.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "loopback.hpp"
#include "test_app.hpp"
#include "publish/platform.hpp"
#include "publish/settings.hpp"

namespace qv::ptest {

// Set once by main() before the tests start and only read afterwards; when false, the problem text
// holds the reason that main() prints.
bool g_private_net = false;
std::string g_private_net_problem;

namespace {

// The fixed debugging ports the tests use (the publisher's two platforms).
constexpr int kDebugPorts[] = {9333, 9334};

// A completed TCP connect means something is listening. Any failure, including a socket that could
// not be created, counts as closed.
bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

int site_port() {
  // Chosen on the first call and kept, so the resolver rules and the site process agree on one
  // port. The network mode must therefore be settled before anyone asks.
  static const int port = g_private_net ? 443 : free_loopback_port();
  return port;
}

std::string claim_browser_net() {
  if (g_private_net) return "";
  // Static, so later tests in this process reuse the lock already held. Opening the file again and
  // locking that new descriptor would block on our own first lock.
  static int lock_fd = -1;
  if (lock_fd < 0) {
    const char* lock_path = "/tmp/qv-publish-test-ports.lock";
    // A flock belongs to the open file description, so a child that inherited the descriptor would
    // keep the lock after this process ended; close-on-exec prevents that.
    int fd = ::open(lock_path, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::string("cannot open ") + lock_path + ": " + std::strerror(errno);
    ::fchmod(fd, 0666);  // any user's test run may take its turn
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      ::close(fd);
      return std::string("cannot lock ") + lock_path + ": " + std::strerror(errno);
    }
    lock_fd = fd;  // held until the process ends
  }
  // A browser of the previous holder may take a moment to go after its group was killed.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Both ports share the one 10 s deadline, which starts only after the lock is held, so time
  // spent waiting for another test process does not count.
  for (int port : kDebugPorts) {
    while (port_open(port)) {
      if (std::chrono::steady_clock::now() > until) {
        return "port " + std::to_string(port) + " on 127.0.0.1 is taken by another program (close it, or run the tests as root to give them a private network namespace)";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return "";
}

void TestApp::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), payload);
}

std::vector<std::pair<std::string, Json>> TestApp::events() {
  // Returns a copy made under the lock, so a test can walk the events while a command on another
  // thread is still emitting.
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Json> TestApp::progress() {
  std::vector<Json> out;
  for (auto& [name, payload] : events()) {
    if (name == "publish-progress") out.push_back(payload);
  }
  return out;
}

std::vector<std::string> TestApp::messages() {
  std::vector<std::string> out;
  for (auto& p : progress()) out.push_back(p.at("message").get<std::string>());
  return out;
}

Answer call(const std::string& cmd, Json args, AppHandle& app) {
  // The qualified name reaches the application's dispatcher; the result is repacked into the
  // harness type, whose error() also copes with values that are not strings.
  qv::Answer a = qv::call(cmd, std::move(args), &app);
  return Answer{a.ok, a.value};
}

Child::Child(const std::vector<std::string>& argv, const fs::path& output, const std::vector<std::string>& env) {
  // execv and putenv take writable char pointers, hence the copies. putenv keeps the pointer
  // itself, so the strings must live until execv replaces the process.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = c_string_vector(args);
  std::vector<std::string> envs = env;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come. A changed
    // parent pid reveals that case, and the child leaves at once.
    if (::getppid() != parent) ::_exit(1);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (auto& e : envs) ::putenv(e.data());
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  pid_ = pid;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Ends the child held so far before taking over the other one. Clearing the source pid leaves
    // a single owner, so a moved-from temporary kills nothing when destroyed.
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

void Child::stop() {
  // Covers empty, moved-from and already stopped objects, and a failed fork. Passing 0 or -1 on to
  // kill would signal our own group or every process we may signal.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void kill_group_from_pidfile(const fs::path& pidfile) {
  std::ifstream in(pidfile);
  long pid = 0;
  // A missing or unreadable pid file does nothing. The bound matters because negating 1 gives -1,
  // which kill takes as every process it may signal.
  if (in >> pid && pid > 1) {
    ::kill(static_cast<pid_t>(-pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (port_open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string BrowserEnv::resolver_rules() {
  auto host = [](std::string_view site) { return std::string(site.substr(site.find("://") + 3)); };
  std::string to = " 127.0.0.1:" + std::to_string(site_port());
  return "MAP " + host(publish::kXiaohongshuCreatorSite) + to + ", MAP " + host(publish::kDouyinCreatorSite) + to;
}

BrowserEnv::BrowserEnv() {
  vars_.emplace_back("XDG_DATA_HOME", (tmp_.path() / "data").string());
  vars_.emplace_back(publish::kTestEdgePathHook, QV_PUBLISH_TEST_DIR "/edge_wrapper.sh");
  vars_.emplace_back("QV_TEST_BROWSER_RECORD", wrapper_record().string());
  vars_.emplace_back("QV_TEST_BROWSER_PIDFILE", wrapper_pidfile().string());
  vars_.emplace_back("QV_TEST_BROWSER_MODE", "chromium");
  vars_.emplace_back("QV_TEST_RESOLVER_RULES", resolver_rules());
  vars_.emplace_back("QV_TEST_OWNER_PID", std::to_string(::getpid()));
}

// The destructor body runs before the members go, so the pid file is still in the temporary folder
// when it is read.
BrowserEnv::~BrowserEnv() { kill_group_from_pidfile(wrapper_pidfile()); }

FakeSite::FakeSite(const fs::path& dir, const std::string& mode) : log_path_(dir / ("site-" + mode + ".log")) {
  fs::path cert = dir / "site-cert.pem", key = dir / "site-key.pem";
  // A second site in the same folder reuses the key pair. The certificate is self-signed, which
  // the test browser accepts through its ignore-certificate-errors switch.
  if (!fs::exists(cert)) {
    auto r = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-days", "2", "-subj", "/CN=creator-site-test", "-keyout", key.string(), "-out",
                          cert.string()});
    if (!r.success()) throw std::runtime_error("openssl failed: " + r.out + r.err);
  }
  // Creates the log, or empties one left by an earlier site of the same mode in this folder,
  // before the server can write to it.
  std::ofstream(log_path_).flush();
  child_ = Child({"/usr/bin/python3", QV_PUBLISH_TEST_DIR "/fake_creator_site.py", "--port", std::to_string(site_port()), "--cert",
                  cert.string(), "--key", key.string(), "--log", log_path_.string(), "--mode", mode},
                 dir / "site-output.txt");
  if (!wait_for_port(site_port(), std::chrono::seconds(10))) throw std::runtime_error("fake creator site did not start");
}

std::vector<Json> FakeSite::log(std::size_t at_least, std::chrono::milliseconds limit) {
  // Each pass rereads the whole file. With at_least 0 the first pass returns; on timeout the
  // result may be shorter than asked, so callers check the size.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<Json> lines;
    std::ifstream in(log_path_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) lines.push_back(Json::parse(line));
    }
    if (lines.size() >= at_least || std::chrono::steady_clock::now() >= until) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TestBrowser::TestBrowser(const fs::path& dir, int port, const std::string& start_url) : port_(port) {
  // The port is part of the profile name, so browsers on 9333 and 9334 in one folder do not share
  // a profile.
  fs::path profile = dir / ("test-browser-" + std::to_string(port));
  child_ = Child({"/usr/bin/chromium", "--no-sandbox", "--headless", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--ignore-certificate-errors", "--host-resolver-rules=" + BrowserEnv::resolver_rules(),
                  "--remote-debugging-port=" + std::to_string(port), "--user-data-dir=" + profile.string(), start_url},
                 dir / ("test-browser-" + std::to_string(port) + ".txt"));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!publish::probe_devtools(static_cast<std::uint16_t>(port))) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("test browser did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void ConnectedBrowserTest::SetUp() {
  // On failure the macro returns from SetUp with a fatal failure, and GoogleTest then skips the
  // test body, so the empty members are never used.
  QV_NEED_BROWSER_NET();
  env_.emplace();
  browser_.emplace(env_->dir(), 9333);
  client_ = publish::DevtoolsClient::connect(browser_->version_url());
  client_->start_drain();
}

std::string TestBrowser::version_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/json/version"; }

fs::path make_file(const fs::path& dir, const std::string& name, std::size_t size) {
  fs::path p = dir / name;
  std::ofstream out(p, std::ios::binary);
  std::string data(size, 'x');
  out << data;
  return p;
}

}  // namespace qv::ptest

namespace {

// Moves this process (before any thread exists) into a network namespace of its own and brings
// its loopback up, so the fixed debugging ports and port 443 belong to this test alone.
void enter_private_net() {
  using qv::ptest::g_private_net;
  using qv::ptest::g_private_net_problem;
  if (const char* net = std::getenv("QV_TEST_PUBLISH_NET"); net != nullptr && std::string_view(net) == "loopback") {
    g_private_net_problem = "QV_TEST_PUBLISH_NET=loopback";
    return;
  }
  // Moves only the calling thread; threads and children created later inherit the namespace, which
  // is why this must come first in main().
  if (::unshare(CLONE_NEWNET) != 0) {
    g_private_net_problem = std::string("unshare: ") + std::strerror(errno);
    return;
  }
  // The socket carries no traffic; it is just a handle for the interface ioctls. A new namespace
  // starts with its loopback down.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    // Adds to the flags just read, so the interface keeps the others it had.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!up) g_private_net_problem = std::string("loopback up: ") + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  g_private_net = up;
}

}  // namespace

int main(int argc, char** argv) {
  enter_private_net();
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  if (!qv::ptest::g_private_net) {
    std::fprintf(stderr, "publish tests on the shared loopback (no private network namespace: %s)\n",
                 qv::ptest::g_private_net_problem.c_str());
  }
  int rc = RUN_ALL_TESTS();
  // A skipped test has proven nothing: the run does not pass with one.
  if (int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count(); skipped > 0) {
    std::fprintf(stderr, "%d publish test(s) skipped: failing the run\n", skipped);
    return 1;
  }
  return rc;
}
