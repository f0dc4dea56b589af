#pragma once
// Shared pieces of the publishing tests: a private network namespace per test process, a
// recording application handle, a fake creator site, and a headless Chromium on the fixed port.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/app_handle.hpp"
#include "base/json.hpp"
#include "env_var.hpp"
#include "publish/devtools.hpp"
#include "temp_dir.hpp"

namespace qv::ptest {

namespace fs = std::filesystem;

// How the browser tests reach the network. With a private network namespace (set up by main(),
// needs root) the fixed debugging ports and port 443 belong to this test process alone. Without
// one, or when QV_TEST_PUBLISH_NET=loopback asks for it, the tests share the machine's loopback:
// the fake creator site listens on a free port the browser reaches through its host-resolver
// rules, and a lock file makes test processes take turns with the fixed debugging ports.
extern bool g_private_net;
extern std::string g_private_net_problem;

// Readies the network for one browser test: nothing in a private namespace; on the shared
// loopback, the port lock (held until the process ends) and the debugging ports free again.
// Returns an empty string, or why the test cannot run.
std::string claim_browser_net();

// Browser tests never skip: they run on whichever network this process has, or fail.
#define QV_NEED_BROWSER_NET()                                                        \
  do {                                                                               \
    std::string qv_net_problem_ = ::qv::ptest::claim_browser_net();                  \
    ASSERT_TRUE(qv_net_problem_.empty()) << qv_net_problem_;                          \
  } while (0)

// Port of the fake creator site: 443 in a private namespace, a free loopback port otherwise.
int site_port();

// Records every event sent to the application.
class TestApp : public AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override;
  void request_exit(int) override {}
  std::vector<std::pair<std::string, Json>> events();
  // Messages of the publish-progress events, in order.
  std::vector<std::string> messages();
  std::vector<Json> progress();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

struct Answer {
  bool ok = false;
  Json value;
  std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// Dispatches one command as the shell would and waits for its answer.
Answer call(const std::string& cmd, Json args, AppHandle& app);

// A child process in its own process group, killed with the group when destroyed.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const fs::path& output, const std::vector<std::string>& env = {});
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { stop(); }
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Kills the process group led by the pid written in `pidfile`, if any.
void kill_group_from_pidfile(const fs::path& pidfile);

bool wait_for_port(int port, std::chrono::milliseconds limit);

// Everything a browser test needs: a temporary folder used as the data directory, the test hook
// pointing at the wrapper script, and its environment (put back as it was when the guard ends).
class BrowserEnv {
 public:
  BrowserEnv();
  ~BrowserEnv();
  const fs::path& dir() const { return tmp_.path(); }
  fs::path wrapper_record() const { return tmp_.path() / "wrapper-record.txt"; }
  fs::path wrapper_pidfile() const { return tmp_.path() / "wrapper.pid"; }
  static std::string resolver_rules();

 private:
  TempDir tmp_;
  std::list<EnvVar> vars_;  // one for each variable
};

// The fake creator site on 127.0.0.1:site_port().
class FakeSite {
 public:
  FakeSite(const fs::path& dir, const std::string& mode = "normal");
  // The reports the pages sent, waiting up to `limit` for at least `at_least` of them.
  std::vector<Json> log(std::size_t at_least = 0, std::chrono::milliseconds limit = std::chrono::seconds(3));

 private:
  fs::path log_path_;
  Child child_;
};

// A headless Chromium started by the test on a fixed debugging port.
class TestBrowser {
 public:
  TestBrowser(const fs::path& dir, int port, const std::string& start_url = "about:blank");
  std::string version_url() const;
  int port() const { return port_; }
  void kill() { child_.stop(); }

 private:
  int port_;
  Child child_;
};

// A test with a headless Chromium on port 9333 and a drained client connected to it.
class ConnectedBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::optional<BrowserEnv> env_;
  std::optional<TestBrowser> browser_;
  std::unique_ptr<publish::DevtoolsClient> client_;
};

// A file of `size` bytes under `dir`.
fs::path make_file(const fs::path& dir, const std::string& name, std::size_t size = 64);

}  // namespace qv::ptest
