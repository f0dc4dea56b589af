// Finding and starting the browser: platform_login, the launch path of platform_publish, and
// every failure that ends a publish run before the connection (no final event).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/paths.hpp"
#include "env_var.hpp"
#include "harness.hpp"
#include "loopback.hpp"
#include "publish/platform.hpp"
#include "publish/settings.hpp"

namespace qv::ptest {
namespace {

using namespace qv::publish;
using namespace std::chrono_literals;

// What the started program writes down about itself, as read_record parses it. The sections are
// separated by "--" lines: the arguments one per line, then one line with pid, sid and ppid, then
// one line listing the open descriptors, then one line per standard stream.
struct Record {
  std::vector<std::string> args;
  long pid = 0, sid = 0, ppid = 0;
  std::string fds;
  std::vector<std::string> streams;
};

// Polls every 20 ms because the browser is started detached: the command under test can return
// before the record exists. Gives nullopt once `limit` has passed without the file, so callers
// assert on the result before they use it.
std::optional<Record> read_record(const fs::path& path, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  std::ifstream in(path);
  Record r;
  std::string line;
  while (std::getline(in, line) && line != "--") r.args.push_back(line);
  std::getline(in, line);
  // The order of extraction is the order on the line: pid, sid, ppid. A field that can't be read
  // doesn't throw, it shows up later as a failed comparison.
  std::istringstream(line) >> r.pid >> r.sid >> r.ppid;
  std::getline(in, line);  // --
  std::getline(in, r.fds);
  std::getline(in, line);  // --
  while (std::getline(in, line)) r.streams.push_back(line);
  return r;
}

// Guards the checks that expect the "not found" texts. On a machine with a browser in one of the
// fixed locations, the search would succeed and those texts would not come, so the checks are
// skipped there.
bool edge_installed() {
  for (const auto& loc : edge_install_locations()) {
    if (fs::exists(loc)) return true;
  }
  return false;
}

// A complete, well-typed argument set. Failure tests start from it and spoil one thing, by erasing
// a key or changing its type, so that the error seen belongs to that change.
Json request(const std::string& platform, std::vector<std::string> files) {
  return {{"platform", platform}, {"files", files},  {"title", "标题"},       {"body", "正文"},
          {"tags", Json::array()}, {"aiLabel", false}, {"autoSubmit", false}};
}

// A loopback port that takes every connection and closes it at once, counting them: a browser
// port that never answers, where each probe can be counted.
class ClosingPort {
 public:
  // The descriptor is stored before the thread starts, since the thread reads `fd_` without a
  // lock. The counter is declared after the thread member but is ready too, because the thread is
  // started in the constructor body, when all members are initialised.
  explicit ClosingPort(int port) {
    fd_ = listen_loopback(port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          // A signal merely interrupts the wait, so it is retried. Other errors end the thread,
          // which is how the destructor's shutdown stops the loop.
          if (errno == EINTR) continue;
          return;
        }
        // Counted before the close, so a client that has seen its connection end is already in the
        // total.
        ++connections_;
        ::close(c);
      }
    });
  }
  // The order matters: shutdown wakes the thread, join waits until it no longer uses the
  // descriptor, and close comes last. Closing earlier could let the number be reused while the
  // thread still accepts on it.
  ~ClosingPort() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the waiting accept
    thread_.join();
    ::close(fd_);
  }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  std::thread thread_;
  // Written by the accepting thread and read by the test thread, hence atomic.
  std::atomic<int> connections_{0};
};

class PublishLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    // A file that exists but can't be run: the search accepts it and the start then fails with
    // error 13, which separates "not found" from "could not start".
    not_executable_ = make_file(env_->dir(), "not-a-program");
  }
  // Points the browser hook at `p` (none: no hook) for the rest of the test.
  void use_hook(std::optional<fs::path> p) {
    // emplace destroys the previous override before it builds the new one, so two overrides of the
    // same variable never overlap.
    hook_.emplace(kTestEdgePathHook, p ? std::optional<std::string>(p->string()) : std::nullopt);
  }

  std::optional<BrowserEnv> env_;
  fs::path not_executable_;
  TestApp app_;
  // Declared after `env_`, so it is destroyed first and the hook override ends while the
  // environment it was laid over still stands.
  std::optional<EnvVar> hook_;
};

TEST_F(PublishLaunch, LoginStartsTheBrowserDetachedAndReturnsAtOnce) {
  EnvVar mode("QV_TEST_BROWSER_MODE", "record");
  int leak = ::open("/dev/null", O_RDONLY);  // inheritable on purpose: it must not reach the browser
  // At 3 or above it is not a standard stream, so if the browser inherited it, it would appear as
  // an extra entry in the descriptor listing below.
  ASSERT_GE(leak, 3);
  struct Row {
    const char* platform;
    const char* port;
    const char* url;
  };
  for (const Row& row : {Row{"xiaohongshu", "9333", "https://creator.xiaohongshu.com/login"},
                         Row{"douyin", "9334", "https://creator.douyin.com/"}}) {
    // Without this the second row would find the first row's record at once and compare against
    // the wrong platform.
    fs::remove(env_->wrapper_record());
    auto t0 = std::chrono::steady_clock::now();
    auto a = call("platform_login", {{"platform", row.platform}}, app_);
    // The command must not wait for the browser to come up. The record is awaited separately,
    // after this measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.value, nullptr);
    auto rec = read_record(env_->wrapper_record());
    ASSERT_TRUE(rec) << "the browser was not started";
    fs::path profile = app_data_dir() / (std::string("publish-profile-") + row.platform);
    EXPECT_TRUE(fs::is_directory(profile));
    // Whole-vector equality fixes the order and number of the arguments as well as their text,
    // with the login address last.
    EXPECT_EQ(rec->args, (std::vector<std::string>{std::string("--remote-debugging-port=") + row.port,
                                                   "--user-data-dir=" + profile.string(), "--no-first-run",
                                                   "--no-default-browser-check", row.url}));
    // A process whose session id equals its own pid is a session leader, so it does not belong to
    // the test's session.
    EXPECT_EQ(rec->sid, rec->pid) << "own session";
    EXPECT_NE(rec->ppid, static_cast<long>(::getpid())) << "not our child";
    // If the descriptor opened above were 3 and leaked, the listing itself would have to use 4 and
    // the line would read "0 1 2 3 4 ".
    EXPECT_EQ(rec->fds, "0 1 2 3 ") << "only the standard streams (3 is the listing's own)";
    EXPECT_EQ(rec->streams, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  }
  ::close(leak);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(PublishLaunch, LoginFailures) {
  EXPECT_EQ(call("platform_login", {{"platform", "Douyin"}}, app_).error(), "不支持的平台");
  EXPECT_EQ(call("platform_login", Json::object(), app_).error(),
            "invalid args `platform` for command `platform_login`: command platform_login missing required key platform");

  // The start is detached, yet a failed exec still has to come back to the caller as the system's
  // text.
  use_hook(not_executable_);
  auto a = call("platform_login", {{"platform", "douyin"}}, app_);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "Permission denied (os error 13)");

  make_file(env_->dir(), "data-is-a-file");
  // The data folder would lie below a plain file, so creating the profile folder fails with error
  // 20. The hook still names the file that can't run, so this also shows that the folder is made
  // before the start is tried.
  EnvVar data_home("XDG_DATA_HOME", (env_->dir() / "data-is-a-file").string());
  EXPECT_EQ(call("platform_login", {{"platform", "douyin"}}, app_).error(), "Not a directory (os error 20)");

  // The unusable data folder is still in force here. Getting the "not found" text therefore shows
  // that the browser search comes before the profile folder.
  use_hook(std::nullopt);
  if (!edge_installed()) {
    EXPECT_EQ(call("platform_login", {{"platform", "douyin"}}, app_).error(),
              "未找到 Edge 浏览器，请先安装 Microsoft Edge");
  }
  // A hook naming nothing falls back to the fixed locations.
  use_hook(env_->dir() / "missing");
  if (!edge_installed()) {
    EXPECT_FALSE(find_edge().has_value());
  }
  // The search itself, over locations of this test's own: runs whether or not Edge is installed.
  const std::string none = (env_->dir() / "no-edge").string();
  const std::string there = (env_->dir() / "edge-here").string();
  make_file(env_->dir(), "edge-here");
  EXPECT_FALSE(find_edge({none}).has_value());
  // Locations are tried in turn: the first does not exist, so the second is returned. The hook
  // names a missing file at this point and must not stop the search.
  EXPECT_EQ(find_edge({none, there}), std::filesystem::path(there));
  use_hook(std::nullopt);
  EXPECT_EQ(find_edge({there}), std::filesystem::path(there));
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(PublishLaunch, PublishFailuresBeforeTheConnectionSendNoFinalEvent) {
  std::string img = make_file(env_->dir(), "a.jpg").string();
  struct Row {
    const char* what;
    Json args;
    std::string error;
  };
  // The platform is unknown as well, so the expected text shows that the empty file list is
  // checked before the platform.
  Json no_files = request("nowhere", {});
  Json mistyped = request("douyin", {img});
  mistyped["aiLabel"] = "yes";
  // Two keys are removed and the error must name `files`, the earlier of the two in the command's
  // argument table.
  Json missing = request("douyin", {img});
  missing.erase("files");
  missing.erase("title");
  const Row rows[] = {
      {"empty files first", no_files, "请先选择要发布的图片/视频"},
      {"unsupported", request("Douyin", {img}), "不支持的平台"},
      {"unsupported with space", request("douyin ", {img}), "不支持的平台"},
      {"missing keys in table order", missing,
       "invalid args `files` for command `platform_publish`: command platform_publish missing required key files"},
      {"mistyped switch", mistyped,
       "invalid args `aiLabel` for command `platform_publish`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& row : rows) {
    auto a = call("platform_publish", row.args, app_);
    EXPECT_FALSE(a.ok) << row.what;
    EXPECT_EQ(a.error(), row.error) << row.what;
  }
  make_file(env_->dir(), "data-is-a-file");
  {
    // The inner scope ends this override, so the browser check after it runs with a usable data
    // folder again.
    EnvVar data_home("XDG_DATA_HOME", (env_->dir() / "data-is-a-file").string());
    EXPECT_EQ(call("platform_publish", request("douyin", {img}), app_).error(), "Not a directory (os error 20)");
  }
  use_hook(std::nullopt);
  if (!edge_installed()) {
    EXPECT_EQ(call("platform_publish", request("douyin", {img}), app_).error(), "未找到 Edge 浏览器");
  }
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(PublishLaunch, PublishStartFailureAndConnectionFailure) {
  QV_NEED_BROWSER_NET();
  std::string img = make_file(env_->dir(), "a.jpg").string();
  use_hook(not_executable_);
  auto a = call("platform_publish", request("xiaohongshu", {img}), app_);
  EXPECT_EQ(a.error(), "启动 Edge 失败：Permission denied (os error 13)");
  // The progress message goes out before the start is attempted, so it is present even though the
  // start failed.
  EXPECT_EQ(app_.messages(), std::vector<std::string>{"启动本机 Edge…"});

  // Something on the port that passes the probe but speaks no remote-debugging protocol.
  Child fake({"/usr/bin/python3", "-c",
              "import http.server,json\n"
              "class H(http.server.BaseHTTPRequestHandler):\n"
              "  def log_message(self,*a): pass\n"
              "  def do_GET(self):\n"
              "    b=json.dumps({'Browser':'Chrome/1','webSocketDebuggerUrl':'ws://127.0.0.1:9334/devtools/browser/x'}).encode()\n"
              "    self.send_response(200 if self.path=='/json/version' else 404)\n"
              "    self.send_header('Content-Length',str(len(b)));self.end_headers();self.wfile.write(b)\n"
              "http.server.ThreadingHTTPServer(('127.0.0.1',9334),H).serve_forever()\n"},
             env_->dir() / "fake-port.txt");
  // The script needs time to begin listening. Publishing sooner would find a closed port and take
  // the launch path instead of the reuse path.
  ASSERT_TRUE(wait_for_port(9334, 10s));
  // A fresh app, so the message list below holds nothing from the failed start above.
  TestApp app;
  a = call("platform_publish", request("douyin", {img}), app);
  // rfind with position 0 tests for a prefix. The rest of the text depends on how the connection
  // failed and is left open.
  EXPECT_EQ(a.error().rfind("连接浏览器失败：", 0), 0u) << a.error();
  EXPECT_EQ(app.messages(), std::vector<std::string>{"复用已打开的浏览器窗口…"});
}

TEST_F(PublishLaunch, PublishStartsTheBrowserThenReusesIt) {
  QV_NEED_BROWSER_NET();
  FakeSite site(env_->dir());
  std::string img = make_file(env_->dir(), "a.jpg").string();
  auto a = call("platform_publish", request("xiaohongshu", {img}), app_);
  ASSERT_TRUE(a.ok) << a.error();
  auto m = app_.messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m.front(), "启动本机 Edge…");
  EXPECT_EQ(m.back(), "已自动填好，浏览器窗口保持打开——请在里面检查内容后点「发布」，确认无误后自行关闭窗口");
  auto rec = read_record(env_->wrapper_record());
  ASSERT_TRUE(rec);
  // Same flags as for a login, but the browser opens on a blank page, since the publish run
  // navigates by itself.
  EXPECT_EQ(rec->args, (std::vector<std::string>{"--remote-debugging-port=9333",
                                                 "--user-data-dir=" + (app_data_dir() / "publish-profile-xiaohongshu").string(),
                                                 "--no-first-run", "--no-default-browser-check", "about:blank"}));
  EXPECT_EQ(rec->sid, rec->pid);

  TestApp second;
  a = call("platform_publish", request("xiaohongshu", {img}), second);
  ASSERT_TRUE(a.ok) << a.error();
  // The browser from the first run is still open on the platform's port, so the probe succeeds and
  // no second start is announced.
  EXPECT_EQ(second.messages().front(), "复用已打开的浏览器窗口…");
  EXPECT_EQ(site.log(2).size(), 2u);
}

TEST_F(PublishLaunch, PortThatNeverAnswers) {
  QV_NEED_BROWSER_NET();
  EnvVar mode("QV_TEST_BROWSER_MODE", "idle");
  // Taken before the command runs, so the probe made ahead of the start already meets it and is
  // counted.
  ClosingPort port(debug_port_for("douyin"));
  std::string img = make_file(env_->dir(), "a.jpg").string();
  auto t0 = std::chrono::steady_clock::now();
  auto a = call("platform_publish", request("douyin", {img}), app_);
  // 60 probes in at least 15 s come to about 250 ms for each one. The connections are closed at
  // once, so this time is waiting between probes, not time spent in them.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 15s);
  // One probe before the start, then 60 after it.
  EXPECT_EQ(port.connections(), 61);
  EXPECT_EQ(a.error(), "Edge 调试端口未就绪：请关掉所有 Edge 窗口后重试（同一套登录资料不能被两个 Edge 同时打开）");
  EXPECT_EQ(app_.messages(), std::vector<std::string>{"启动本机 Edge…"});
}

}  // namespace
}  // namespace qv::ptest
