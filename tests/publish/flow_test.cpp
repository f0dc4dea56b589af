// The publish flow end to end: headless Chromium on the platform's port, the fake creator site,
// and the command called through the shell's dispatcher.
#include <algorithm>
#include <chrono>
#include <future>
#include <list>
#include <thread>

#include "harness.hpp"
#include "publish/devtools.hpp"
#include "publish/platform.hpp"
#include "publish/publish_flow.hpp"

namespace qv::ptest {
namespace {

using namespace qv::publish;
using namespace std::chrono_literals;

Json request(const std::string& platform, std::vector<std::string> files, const std::string& title,
             const std::string& body, std::vector<std::string> tags, bool ai_label, bool auto_submit) {
  return {{"platform", platform}, {"files", files},         {"title", title},          {"body", body},
          {"tags", tags},         {"aiLabel", ai_label},    {"autoSubmit", auto_submit}};
}

// Progress events must be intermediate except the last, which carries done and the verdict.
void expect_final(TestApp& app, const std::string& message, bool ok) {
  auto progress = app.progress();
  ASSERT_FALSE(progress.empty());
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i].at("done"), false) << progress[i];
    EXPECT_EQ(progress[i].at("ok"), false) << progress[i];
  }
  Json expected = {{"message", message}, {"done", true}, {"ok", ok}};
  EXPECT_EQ(progress.back(), expected);
  EXPECT_EQ(progress.back().dump(), expected.dump());  // member order too
}

// What the page holds now, read through a connection of our own.
Json page_state(int port) {
  auto client = DevtoolsClient::connect("http://127.0.0.1:" + std::to_string(port) + "/json/version");
  client->start_drain();
  Page page = attach_page(*client, list_page_targets(*client).front());
  return page
      .evaluate("({url:location.href,"
                "title:(document.querySelector('[data-qv-title]')||{}).value,"
                "body:(document.querySelector('[data-qv-body]')||{}).innerText})")
      .value("value", Json());
}

// Adds a mark to the site's log from the page itself. The page sends its reports one at a time,
// so every report it made before this call stands in the log ahead of the mark.
void mark_site_log(int port) {
  auto client = DevtoolsClient::connect("http://127.0.0.1:" + std::to_string(port) + "/json/version");
  client->start_drain();
  Page page = attach_page(*client, list_page_targets(*client).front());
  page.evaluate("report({event:'mark'})");
}

// Sends the page on to the site's login page, as the site itself does for a user who is not
// logged in.
void redirect_to_login(int port) {
  auto client = DevtoolsClient::connect("http://127.0.0.1:" + std::to_string(port) + "/json/version");
  client->start_drain();
  Page page = attach_page(*client, list_page_targets(*client).front());
  try {
    page.evaluate("location.href = '/login?from=late'");
  } catch (const std::exception&) {
    // The page may go before its answer does.
  }
}

// The title step names the selector that matched. Which one of the platform's title selectors
// wins depends on when the editor appears within a polling pass, so any of them is accepted.
std::vector<std::string> normalized(std::vector<std::string> messages, const std::string& platform) {
  const std::string head = "填写标题（命中 ", tail = "）…";
  const auto& selectors = platform_conf(platform)->title_selectors;
  for (auto& m : messages) {
    if (m.rfind(head, 0) == 0 && m.size() > head.size() + tail.size() && m.ends_with(tail)) {
      std::string sel = m.substr(head.size(), m.size() - head.size() - tail.size());
      if (std::find(selectors.begin(), selectors.end(), sel) != selectors.end()) m = head + "*" + tail;
    }
  }
  return messages;
}

class PublishFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_NEED_BROWSER_NET();
    env_.emplace();
    media_ = env_->dir() / "media";
    fs::create_directories(media_);
  }
  void start(const std::string& mode, std::initializer_list<int> ports) {
    site_.emplace(env_->dir(), mode);
    for (int port : ports) browsers_.emplace_back(env_->dir(), port);
  }
  std::string file(const std::string& name) { return make_file(media_, name).string(); }

  std::optional<BrowserEnv> env_;
  fs::path media_;
  std::optional<FakeSite> site_;
  std::list<TestBrowser> browsers_;
  TestApp app_;
};

TEST_F(PublishFlow, ImagePostWithTitleBodyTagsAndOneSubmit) {
  start("normal", {9333});
  std::string title = "周末露营好物";
  std::string body = "周末露营\n第二段";
  std::vector<std::string> tags = {"折叠椅", "好物分享"};
  auto a = call("platform_publish",
                request("xiaohongshu", {file("a.jpg"), file("clip.mp4"), file("b.png")}, title, body, tags, true, true),
                app_);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, nullptr);
  std::string typed = compose_body(body, tags, true);
  EXPECT_EQ(typed, "周末露营\n第二段\n（本内容由 AI 生成，仅供参考）\n#折叠椅 #好物分享 #AI创作");
  const std::vector<std::string> expected = {
      "复用已打开的浏览器窗口…",
      "按图文发布：已忽略 1 个视频文件",
      "打开小红书发布页…",
      "上传素材（2 个文件）…",
      "等待素材上传完成、编辑区就绪…",
      "填写标题（命中 *）…",
      "标题已写入 6 字",
      "定位正文编辑区…",
      "正文编辑区：DIV.ql-editor ed ph=\"输入正文描述，真诚有价值的分享予人温暖\"",
      "正文已写入 " + std::to_string(utf16_length(typed)) + " 字",
      "点击发布…",
      "已提交发布到小红书，请在打开的浏览器里确认结果（窗口会一直开着）",
  };
  EXPECT_EQ(normalized(app_.messages(), "xiaohongshu"), expected);
  expect_final(app_, expected.back(), true);

  auto log = site_->log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("event"), "files");
  EXPECT_EQ(log[0].at("page"), "/publish/publish?target=image");
  EXPECT_EQ(log[0].at("files"), Json::array({"a.jpg", "b.png"}));
  EXPECT_EQ(log[1].at("event"), "submit");
  EXPECT_EQ(log[1].at("button"), "发布");
  EXPECT_EQ(log[1].at("title"), title);
  EXPECT_EQ(log[1].at("body"), typed);
  EXPECT_EQ(log[1].at("files"), Json::array({"a.jpg", "b.png"}));
  mark_site_log(9333);
  auto all = site_->log(3);
  ASSERT_EQ(all.size(), 3u) << "exactly one submit";
  EXPECT_EQ(all[2].at("event"), "mark");

  // The browser and the filled page stay open.
  ASSERT_TRUE(probe_devtools(9333));
  Json state = page_state(9333);
  EXPECT_EQ(state.at("url"), "https://creator.xiaohongshu.com/publish/publish?target=image");
  EXPECT_EQ(state.at("title"), title);
}

TEST_F(PublishFlow, VideoPostUploadsOnlyTheFirstVideoAndLeavesSubmitToTheUser) {
  start("normal", {9334});
  std::string body = "第一行\n第二行";
  auto a = call("platform_publish",
                request("douyin", {file("one.mp4"), file("two.MOV"), file("three.mkv")}, "山里的清晨", body, {}, false,
                        false),
                app_);
  ASSERT_TRUE(a.ok) << a.error();
  const std::vector<std::string> expected = {
      "复用已打开的浏览器窗口…",
      "一篇只能发 1 个视频，仅上传第 1 个（共 3 个）",
      "打开抖音发布页…",
      "上传素材（1 个文件）…",
      "等待素材上传完成、编辑区就绪…",
      "填写标题（命中 *）…",
      "标题已写入 5 字",
      "定位正文编辑区…",
      "正文编辑区：DIV.ed ph=\"添加作品简介\"",
      "正文已写入 7 字",
      "已自动填好，浏览器窗口保持打开——请在里面检查内容后点「发布」，确认无误后自行关闭窗口",
  };
  EXPECT_EQ(normalized(app_.messages(), "douyin"), expected);
  expect_final(app_, expected.back(), true);
  auto log = site_->log(1);
  ASSERT_EQ(log.size(), 1u);  // files only: nothing was submitted
  EXPECT_EQ(log[0].at("page"), "/creator-micro/content/upload");
  EXPECT_EQ(log[0].at("files"), Json::array({"one.mp4"}));
  Json state = page_state(9334);
  EXPECT_EQ(state.at("title"), "山里的清晨");
  EXPECT_EQ(state.at("body"), body);  // no AI line, no tags: exactly the request's body
}

TEST_F(PublishFlow, ImageCapKeepsTheFirstEighteen) {
  start("normal", {9333});
  std::vector<std::string> files;
  for (int i = 1; i <= 20; ++i) files.push_back(file("p" + std::to_string(i) + ".jpg"));
  auto a = call("platform_publish", request("xiaohongshu", files, "二十张图", "正文", {}, false, false), app_);
  ASSERT_TRUE(a.ok) << a.error();
  auto messages = app_.messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[1], "小红书一篇最多 18 张图，超出部分已略过");
  EXPECT_EQ(messages[3], "上传素材（18 个文件）…");
  auto log = site_->log(1);
  ASSERT_EQ(log.size(), 1u);
  Json names = Json::array();
  for (int i = 1; i <= 18; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
  EXPECT_EQ(log[0].at("files"), names);
}

TEST_F(PublishFlow, TitleLengthIsJudgedInUtf16Units) {
  start("normal", {9333});
  // The site's title input takes 20 units. 25 plain characters are cut to 20.
  std::string plain;
  for (int i = 0; i < 25; ++i) plain += "山";
  auto a = call("platform_publish", request("xiaohongshu", {file("a.jpg")}, plain, "正文", {}, false, false), app_);
  ASSERT_TRUE(a.ok) << a.error();
  auto m = app_.messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "标题已写入 20 字（原文 25 字，可能被平台截断）"), m.end());

  // Two emoji and 17 characters: 19 code points but 21 units; the page keeps 20 units, so the
  // title was cut even though 20 >= 19.
  TestApp second;
  std::string emoji = "😀😀";
  for (int i = 0; i < 17; ++i) emoji += "水";
  a = call("platform_publish", request("xiaohongshu", {file("a.jpg")}, emoji, "正文", {}, false, false), second);
  ASSERT_TRUE(a.ok) << a.error();
  m = second.messages();
  EXPECT_EQ(m.front(), "复用已打开的浏览器窗口…");
  EXPECT_NE(std::find(m.begin(), m.end(), "标题已写入 20 字（原文 21 字，可能被平台截断）"), m.end())
      << ::testing::PrintToString(m);
}

struct FailureCase {
  const char* mode;
  bool auto_submit;
  const char* error;
  const char* last_step;  // the last intermediate progress text before the failure
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.mode; }

class PublishFlowFailure : public PublishFlow, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PublishFlowFailure, EndsWithTheFailureTextAndADoneEvent) {
  const FailureCase& c = GetParam();
  start(c.mode, {9333});
  auto a = call("platform_publish",
                request("xiaohongshu", {file("a.jpg")}, "标题", "正文", {"标签"}, false, c.auto_submit), app_);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error(), c.error);
  expect_final(app_, std::string("失败：") + c.error, false);
  auto m = normalized(app_.messages(), "xiaohongshu");
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], c.last_step);
  for (const auto& entry : site_->log()) EXPECT_NE(entry.at("event"), "submit");
  ASSERT_TRUE(probe_devtools(9333)) << "the browser stays open after a failure";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishFlowFailure,
    ::testing::Values(
        FailureCase{"logged_out", true, "尚未登录小红书，请先点「登录小红书」完成登录后再发布", "打开小红书发布页…"},
        FailureCase{"clearing_title", true,
                    "标题没能写进页面：请保持窗口开着，点「抓取页面结构」把结果发给开发者校准",
                    "填写标题（命中 *）…"},
        FailureCase{"swallow_body", true,
                    "正文没能写进页面（编辑器拦截了输入）：请保持窗口开着，点「抓取页面结构」发给开发者校准",
                    "正文编辑区：DIV.ql-editor ed ph=\"输入正文描述，真诚有价值的分享予人温暖\""},
        FailureCase{"no_button", true, "未找到「发布」按钮，请在浏览器中手动点击发布", "点击发布…"}),
    [](const auto& info) { return std::string(info.param.mode); });

// A redirect to the login page that lands only while the flow already waits for the upload field
// ends the run with the not-logged-in text, not with the missing upload field.
TEST_F(PublishFlow, LateLoginRedirectIsNoticedWhileWaitingForTheUploadField) {
  start("loading", {9333});
  auto run = std::async(std::launch::async, [&] {
    return call("platform_publish", request("xiaohongshu", {file("a.jpg")}, "标题", "正文", {}, false, false), app_);
  });
  auto waiting = [&] {
    auto m = app_.messages();
    return std::find(m.begin(), m.end(), "上传素材（1 个文件）…") != m.end();
  };
  for (auto until = std::chrono::steady_clock::now() + 30s; !waiting() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(waiting()) << ::testing::PrintToString(app_.messages());
  redirect_to_login(9333);
  auto a = run.get();
  ASSERT_FALSE(a.ok);
  const std::string error = "尚未登录小红书，请先点「登录小红书」完成登录后再发布";
  EXPECT_EQ(a.error(), error);
  expect_final(app_, "失败：" + error, false);
  EXPECT_TRUE(site_->log().empty()) << "no file was put anywhere";
}

TEST_F(PublishFlow, SecondRunForABusyPlatformIsRefusedAtOnce) {
  // The run pauses 3 s on the post page before it uploads: room enough for the refusal and the dump.
  start("normal", {9333});
  auto first = std::async(std::launch::async, [&] {
    return call("platform_publish", request("xiaohongshu", {file("a.jpg")}, "第一篇", "正文一", {}, false, false), app_);
  });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (app_.messages().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);

  TestApp other;
  auto t0 = std::chrono::steady_clock::now();
  auto refused = call("platform_publish",
                      request("xiaohongshu", {file("b.jpg")}, "第二篇", "正文二", {}, false, false), other);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(), "小红书正在发布中，请等这次发布结束后再试");
  EXPECT_TRUE(other.events().empty());

  // The page-structure dump stays allowed while the run works. It reads the post page once the
  // run has opened it: a dump that spans the page's navigation fails, as it should.
  until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::string url;
    try {
      url = page_state(9333).value("url", "");
    } catch (const std::exception&) {
      // The page is between documents.
    }
    if (url.find("/publish/publish") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the run never opened the post page";
    std::this_thread::sleep_for(20ms);
  }
  auto dump = call("platform_dump_dom", {{"platform", "xiaohongshu"}}, other);
  EXPECT_TRUE(dump.ok) << dump.error();
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first run was over before the refusal and the dump";

  auto done = first.get();
  ASSERT_TRUE(done.ok) << done.error();
  expect_final(app_, "已自动填好，浏览器窗口保持打开——请在里面检查内容后点「发布」，确认无误后自行关闭窗口", true);
  for (const auto& p : app_.progress()) {
    EXPECT_EQ(p.at("message").get<std::string>().find("第二篇"), std::string::npos);
  }
  auto files = site_->log(1);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].at("files"), Json::array({"a.jpg"}));
  EXPECT_EQ(page_state(9333).at("title"), "第一篇");

  // Once the run is over the platform is free again.
  TestApp third;
  auto again = call("platform_publish", request("xiaohongshu", {file("c.jpg")}, "第三篇", "正文三", {}, false, false), third);
  EXPECT_TRUE(again.ok) << again.error();
}

}  // namespace
}  // namespace qv::ptest
