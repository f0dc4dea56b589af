// The platform table, ports, profile folders, the probe and the pure parts of the flow.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "env_var.hpp"
#include "harness.hpp"
#include "publish/page_scripts.hpp"
#include "publish/platform.hpp"
#include "publish/publish_flow.hpp"

namespace qv::ptest {
namespace {

using namespace qv::publish;
using namespace std::chrono_literals;

// Compares the table field by field, so a changed address, selector or limit fails with the
// field's name. Selector lists are compared in order, because the order is the order of
// preference.
TEST(PublishTable, RowsAreExactAndLookupIsExact) {
  using V = std::vector<std::string>;
  const std::pair<const char*, PlatformConf> rows[] = {
      {"xiaohongshu",
       {"小红书",
        "https://creator.xiaohongshu.com/login",
        "https://creator.xiaohongshu.com/publish/publish?target=image",
        "https://creator.xiaohongshu.com/publish/publish?target=video",
        V{"input.upload-input", "input[type=file]"},
        V{"input[placeholder*='标题']", ".title-container input", "input.d-text"},
        V{".ql-editor", "div[contenteditable='true'][data-placeholder]", "div[contenteditable='true']"},
        "发布",
        18}},
      {"douyin",
       {"抖音",
        "https://creator.douyin.com/",
        "https://creator.douyin.com/creator-micro/content/upload?default-tab=3",
        "https://creator.douyin.com/creator-micro/content/upload",
        V{"input[type=file]"},
        V{"input[placeholder*='标题']", "input[placeholder*='作品']", ".title input"},
        V{".editor-kit-container [contenteditable='true']", "div[contenteditable='true']"},
        "发布",
        35}},
  };
  for (const auto& [platform, want] : rows) {
    SCOPED_TRACE(platform);
    const PlatformConf* got = platform_conf(platform);
    // Must be an ASSERT: the lines below dereference the pointer, and a missing row has to end the
    // test instead.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->display_name, want.display_name);
    EXPECT_EQ(got->login_url, want.login_url);
    EXPECT_EQ(got->image_post_url, want.image_post_url);
    EXPECT_EQ(got->video_post_url, want.video_post_url);
    EXPECT_EQ(got->upload_selectors, want.upload_selectors);
    EXPECT_EQ(got->title_selectors, want.title_selectors);
    EXPECT_EQ(got->body_selectors, want.body_selectors);
    EXPECT_EQ(got->publish_button_text, want.publish_button_text);
    EXPECT_EQ(got->max_images, want.max_images);
  }

  // No trimming and no case folding: "douyin " with a trailing space is as unknown as "weibo", and
  // an unknown name gives a null pointer.
  for (const char* other : {"Douyin", "douyin ", "", "XIAOHONGSHU", "weibo"}) EXPECT_EQ(platform_conf(other), nullptr) << other;
}

TEST(PublishTable, DebugPorts) {
  EXPECT_EQ(debug_port_for("xiaohongshu"), 9333);
  EXPECT_EQ(debug_port_for("douyin"), 9334);
  // Unlike the table lookup, the port lookup has an answer for unknown names: 9335, which is
  // neither platform's port.
  for (const char* other : {"", "Douyin", "douyin ", "anything"}) EXPECT_EQ(debug_port_for(other), 9335) << other;
}

TEST(PublishTable, EdgeLocationsAreEdgeOnly) {
  for (const auto& loc : edge_install_locations()) {
    EXPECT_TRUE(loc.find("microsoft") != std::string::npos || loc.find("msedge") != std::string::npos) << loc;
  }
  EXPECT_EQ(edge_install_locations().front(), "/usr/bin/microsoft-edge-stable");
}

TEST(PublishTable, ProfileFolderIsFilteredAndCreated) {
  TempDir tmp;
  // Neither "deep" nor "data" exists yet, so profile_dir has to create the whole chain of folders.
  // The optional lets the test swap the override further down.
  std::optional<EnvVar> data_home(std::in_place, "XDG_DATA_HOME", (tmp.path() / "deep" / "data").string());
  auto dir = profile_dir("xiaohongshu");
  EXPECT_EQ(dir.filename(), "publish-profile-xiaohongshu");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(profile_dir("xiaohongshu"), dir);  // an existing folder is fine
  // Characters that could form a path are dropped, not replaced: "a/b..c" loses the slash and both
  // dots and becomes "abc".
  EXPECT_EQ(profile_dir("a/b..c").filename(), "publish-profile-abc");
  // The space goes too, while the hyphen and the digit stay: "../x y-1" becomes "xy-1".
  EXPECT_EQ(profile_dir("../x y-1").filename(), "publish-profile-xy-1");
  // Filtering keeps the result directly under the data folder, whatever separators the name held.
  EXPECT_EQ(profile_dir("a/b..c").parent_path(), dir.parent_path());

  // A data folder that cannot be created gives the system's text.
  make_file(tmp.path(), "plain-file");
  data_home.emplace("XDG_DATA_HOME", (tmp.path() / "plain-file").string());
  try {
    profile_dir("douyin");
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    // An exact match, so the text carries the system's reason and code and no path.
    EXPECT_STREQ(e.what(), "Not a directory (os error 20)");
  }
}

// Runs plan_upload and then editor_wait_seconds on its result. A file counts as video by its last
// extension in either case, so "/v.webm.jpg" is an image. One non-video file makes the whole post
// an image post and drops the videos, and "/notes.txt" counts as such a file. With videos alone,
// the first is kept.
TEST(PublishFlowRules, UploadPlans) {
  const PlatformConf& x = *platform_conf("xiaohongshu");
  const PlatformConf& d = *platform_conf("douyin");
  struct Case {
    const PlatformConf* conf;
    std::vector<std::string> files;
    bool image_post;
    std::vector<std::string> upload;
    std::vector<std::string> notices;
    // Seconds to wait for the editor. The expected figures are 180 for a video and 5 per image
    // with a floor of 60 for images: 12 images give 60, 13 give 65, 18 give 90.
    int wait;
  };
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("/p/" + std::to_string(i) + ".jpg");
  std::vector<std::string> eighteen(twenty.begin(), twenty.begin() + 18);
  // One above the Xiaohongshu limit of 18, next to `eighteen` exactly on it, to pin down where
  // trimming and its notice begin. 12 and 13 do the same for the 60 second floor.
  std::vector<std::string> nineteen(twenty.begin(), twenty.begin() + 19);
  std::vector<std::string> thirteen(twenty.begin(), twenty.begin() + 13);
  std::vector<std::string> twelve(twenty.begin(), twenty.begin() + 12);
  std::vector<std::string> five(twenty.begin(), twenty.begin() + 5);
  const Case cases[] = {
      {&x, {"/a.jpg", "/v.mp4", "/b.png"}, true, {"/a.jpg", "/b.png"}, {"按图文发布：已忽略 1 个视频文件"}, 60},
      {&d, {"/1.mp4", "/2.MOV", "/3.mkv"}, false, {"/1.mp4"}, {"一篇只能发 1 个视频，仅上传第 1 个（共 3 个）"}, 180},
      {&x, {"/1.m4v", "/2.webm"}, false, {"/1.m4v"}, {"一篇只能发 1 个视频，仅上传第 1 个（共 2 个）"}, 180},
      {&d, {"/clip.MP4"}, false, {"/clip.MP4"}, {}, 180},
      {&x, {"/anim.gif", "/notes.txt"}, true, {"/anim.gif", "/notes.txt"}, {}, 60},
      {&x, {"/v.webm.jpg", "/x.avi"}, true, {"/v.webm.jpg"}, {"按图文发布：已忽略 1 个视频文件"}, 60},
      {&x, twenty, true, eighteen, {"小红书一篇最多 18 张图，超出部分已略过"}, 90},
      {&d, twenty, true, twenty, {}, 100},
      {&x, five, true, five, {}, 60},
      {&x, eighteen, true, eighteen, {}, 90},
      {&x, nineteen, true, eighteen, {"小红书一篇最多 18 张图，超出部分已略过"}, 90},
      {&x, twelve, true, twelve, {}, 60},
      {&x, thirteen, true, thirteen, {}, 65},
  };
  for (const auto& c : cases) {
    UploadPlan plan = plan_upload(*c.conf, c.files);
    EXPECT_EQ(plan.image_post, c.image_post) << c.files.front();
    EXPECT_EQ(plan.files, c.upload) << c.files.front();
    EXPECT_EQ(plan.notices, c.notices) << c.files.front();
    EXPECT_EQ(plan.page_url, c.image_post ? c.conf->image_post_url : c.conf->video_post_url);
    // The wait is computed from the trimmed list, not from the input: 20 images for Xiaohongshu
    // are cut to 18 and wait 90 s, while Douyin keeps all 20 and waits 100 s.
    EXPECT_EQ(editor_wait_seconds(plan.files), c.wait) << c.files.front();
  }
}

TEST(PublishFlowRules, BodyText) {
  // The parts are joined by line breaks in a fixed order: the body, the AI notice, then one line
  // of tags with the AI tag last.
  EXPECT_EQ(compose_body("周末露营", {"折叠椅", "好物分享"}, true),
            "周末露营\n（本内容由 AI 生成，仅供参考）\n#折叠椅 #好物分享 #AI创作");
  // With no tags and no AI label nothing is appended, not even a line break.
  EXPECT_EQ(compose_body("line1\nline2", {}, false), "line1\nline2");
  EXPECT_EQ(compose_body("", {}, false), "");
  // Tags are used as given: each gets a "#" in front and a space between, with no trimming and no
  // removal of duplicates. So " a " gives "# a " and "#x" gives "##x".
  EXPECT_EQ(compose_body("b", {" a ", "#x", "x", "x"}, false), "b\n# a  ##x #x #x");
  EXPECT_EQ(compose_body("b", {}, true), "b\n（本内容由 AI 生成，仅供参考）\n#AI创作");
}

TEST(PublishFlowRules, TitleLengthCountsUtf16Units) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("周末露营"), 4u);
  // Two characters of one unit each plus an emoji outside the basic plane, which takes a surrogate
  // pair: 2 + 2 = 4. Counting code points would give 3.
  EXPECT_EQ(utf16_length("露营😀"), 4u);
  EXPECT_EQ(utf16_length("😀😀"), 4u);
  EXPECT_EQ(utf16_length("é"), 1u);
}

TEST(PublishScripts, SelectorWaitPasses) {
  EXPECT_EQ(selector_wait_passes(0), 1);
  // The figures fit one pass per 300 ms, rounded down: 20000 / 300 = 66.6, so 66. Zero seconds
  // still gets one pass.
  EXPECT_EQ(selector_wait_passes(20), 66);
  EXPECT_EQ(selector_wait_passes(60), 200);
  EXPECT_EQ(selector_wait_passes(90), 300);
  EXPECT_EQ(selector_wait_passes(180), 600);
}

TEST(PublishScripts, SelectorsEnterScriptsOnlyAsJsonStrings) {
  // The third selector holds a quote and a bracket that would end the list and start new code if
  // pasted in raw. As JSON strings the quote and the backslash are escaped and stay data.
  std::string s = body_locator_script({".a", "div[x='1']", "x\"];alert(1);//", "\\"});
  EXPECT_NE(s.find(R"(const SEL=[".a","div[x='1']","x\"];alert(1);//","\\"];)"), std::string::npos) << s;
  EXPECT_EQ(s.find("__SELECTORS__"), std::string::npos);
  // The button is matched on its whole trimmed text, and the script reports whether one was found
  // and clicked.
  EXPECT_EQ(submit_script("发布"),
            "(()=>{const b=[...document.querySelectorAll('button')].find(x=>x.textContent.trim()===\"发布\");"
            "if(b){b.click();return true}return false})()");
}

// A one-connection HTTP server on an ephemeral loopback port.
class OneShotServer {
 public:
  // `response` empty: accept and never answer.
  explicit OneShotServer(std::string response) {
    // The address below is zeroed, so the port stays 0 and the system picks a free one at bind.
    // getsockname then reads back which, for port().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    // The response is captured by copy, because the constructor's parameter is gone by the time
    // the thread answers.
    thread_ = std::thread([this, response] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before anyone has connected, so a server
      // that was never used still ends.
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      // With a response, it is written and the connection closed. Without one, the connection is
      // held open until the destructor sets `stop_`, so the client has to give up by itself.
      if (!response.empty()) {
        (void)::write(c, response.data(), response.size());
        ::close(c);
      } else {
        while (!stop_) std::this_thread::sleep_for(10ms);
        ::close(c);
      }
    });
  }
  // The flag is set first, so a silent connection is let go within about 10 ms. The shutdown ends
  // a pending accept, and only after the join is the descriptor closed.
  ~OneShotServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Content-Length counts bytes, as std::string::size does. The reason phrase is the same "X" for
// every status.
std::string http_response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The decision rests on the "Browser" string alone: status 500 with "Chrome/120" passes, while
// lower case "chrome/120", a number, another key or a body that is no JSON object fails.
TEST(PublishProbe, AcceptsOnlyChromiumFamilyAnswers) {
  struct Case {
    int status;
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {200, R"({"Browser":"HeadlessChrome/120.0"})", true},
      {200, R"({"Browser":"Edg/120.0.2210.61"})", true},
      {200, R"({"Browser":"Chromium/119"})", true},
      {500, R"({"Browser":"Chrome/120"})", true},
      {200, R"({"Browser":"Firefox/121"})", false},
      {200, R"({"Browser":"chrome/120"})", false},
      {200, R"({"Browser":120})", false},
      {200, R"(not json)", false},
      {200, R"({"Product":"Chrome/120"})", false},
      {200, R"(["Chrome"])", false},
  };
  for (const auto& c : cases) {
    // A new server for each row, since it accepts a single connection.
    OneShotServer server(http_response(c.status, c.body));
    auto url = probe_devtools(server.port());
    EXPECT_EQ(url.has_value(), c.accepted) << c.body;
    if (url) {
      // The result is the address that was probed, not something taken from the answer.
      EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(server.port()) + "/json/version");
    }
  }
}

TEST(PublishProbe, ClosedPortAndSilentServerGiveNone) {
  std::uint16_t closed;
  {
    OneShotServer s(http_response(200, "{}"));
    closed = s.port();
    // Uses up the server's one connection. When the block ends the socket is closed, which leaves
    // a port number with no listener behind it.
    probe_devtools(closed);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_devtools(closed).has_value());
  // A refused connection must be reported quickly and not wait for the probe's time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  OneShotServer silent("");
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_devtools(silent.port()).has_value());
  auto took = std::chrono::steady_clock::now() - t0;
  // The silent server accepts but sends nothing, so this measures the probe's own limit of about
  // two seconds. The lower bound leaves 100 ms of slack and the upper one room for a busy machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
}

TEST(PublishProbe, NeverGoesThroughAProxy) {
  OneShotServer server(http_response(200, R"({"Browser":"Chrome/120"})"));
  EnvVar http_proxy("http_proxy", "http://127.0.0.1:9");
  EnvVar all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  // Both exemption variables are removed, because an entry for loopback there would bypass the
  // proxy and let the test pass for the wrong reason.
  EnvVar no_proxy("no_proxy", std::nullopt);
  EnvVar no_proxy_upper("NO_PROXY", std::nullopt);
  EXPECT_TRUE(probe_devtools(server.port()).has_value());
}

}  // namespace
}  // namespace qv::ptest
