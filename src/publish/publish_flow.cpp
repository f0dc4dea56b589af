/*
 * Carries a publish request from its first checks to the final progress message. platform_publish
 * claims the platform, reuses or starts its browser, connects, and hands the connection to
 * run_publish, which uploads the files, fills in the title and then the body, and clicks the
 * publish button if asked. The order matters: the editor is expected only after the upload, and
 * the body search depends on the title being marked. Steps the post cannot do without end the run
 * with an error, while helpful extras such as scrolling may fail silently. The browser window
 * stays open in either case.
 */
#include "publish/publish_flow.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "publish/page_scripts.hpp"

namespace qv::publish {

namespace {

using namespace std::chrono_literals;

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Platforms with a run in progress. Two runs typing into the same page at once would mix their
// titles, bodies and files into one post, so a second run for a busy platform is refused.
std::mutex g_running_mutex;
std::set<std::string> g_running;

// Holds a platform for as long as the object lives, so the claim is released on a normal return
// and on an exception alike.
class RunSlot {
 public:
  RunSlot(const std::string& platform, const PlatformConf& conf) : platform_(platform) {
    std::lock_guard lock(g_running_mutex);
    // Failing inside the constructor means the destructor does not run, so a refused run leaves
    // the entry of the active one in place.
    if (!g_running.insert(platform).second) {
      fail(fmt::format("{}正在发布中，请等这次发布结束后再试", conf.display_name));
    }
  }
  ~RunSlot() {
    std::lock_guard lock(g_running_mutex);
    g_running.erase(platform_);
  }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

 private:
  std::string platform_;
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Judges by the name's ending alone, ignoring ASCII case: "clip.MP4" is a video, and any other
// ending counts as an image.
bool is_video(std::string_view path) {
  static const char* const kEndings[] = {".mp4", ".mov", ".m4v", ".webm", ".avi", ".mkv"};
  std::string lower = lower_ascii(path);
  return std::any_of(std::begin(kEndings), std::end(kEndings),
                     [&](const char* e) { return std::string_view(lower).ends_with(e); });
}

UploadPlan plan_upload(const PlatformConf& conf, const std::vector<std::string>& files) {
  std::vector<std::string> images, videos;
  for (const auto& f : files) (is_video(f) ? videos : images).push_back(f);
  UploadPlan plan;
  // One image is enough to make an image post: a.mp4, b.jpg, c.png uploads b.jpg and c.png and
  // reports one ignored video. Only a list without images becomes a video post, with its first
  // video.
  if (!images.empty()) {
    plan.image_post = true;
    plan.files = std::move(images);
    plan.page_url = conf.image_post_url;
    if (!videos.empty()) plan.notices.push_back(fmt::format("按图文发布：已忽略 {} 个视频文件", videos.size()));
  } else {
    plan.page_url = conf.video_post_url;
    if (!videos.empty()) plan.files.push_back(videos.front());
    if (videos.size() >= 2) {
      plan.notices.push_back(fmt::format("一篇只能发 1 个视频，仅上传第 1 个（共 {} 个）", videos.size()));
    }
  }
  // Keeps the first files in the user's order: 20 images with a limit of 18 lose the last two.
  if (plan.files.size() > conf.max_images) {
    plan.notices.push_back(fmt::format("{}一篇最多 {} 张图，超出部分已略过", conf.display_name, conf.max_images));
    plan.files.resize(conf.max_images);
  }
  return plan;
}

int editor_wait_seconds(const std::vector<std::string>& upload_list) {
  if (!upload_list.empty() && is_video(upload_list.front())) return 180;
  // Five seconds per image with a floor of 60: 12 images or fewer wait 60 s, 18 wait 90 s, 35 wait
  // 175 s.
  return std::max<int>(60, static_cast<int>(5 * upload_list.size()));
}

// Body "hi" with tags a and b gives "hi\n#a #b". With the AI label, the notice line comes between
// them and its own tag goes last. type_text later turns each newline into an Enter.
std::string compose_body(const std::string& body, const std::vector<std::string>& tags, bool ai_label) {
  std::string text = body;
  if (ai_label) text += "\n（本内容由 AI 生成，仅供参考）";
  std::vector<std::string> all = tags;
  if (ai_label) all.emplace_back("AI创作");
  std::string joined;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) joined += " ";
    joined += "#" + all[i];
  }
  if (!joined.empty()) text += "\n" + joined;
  return text;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // Counts at lead bytes: "标题A" is 3 units, and an emoji encoded in four bytes adds 2.
    n += c >= 0xF0 ? 2 : 1;            // four-byte sequences are surrogate pairs
  }
  return n;
}

// Swallows every exception, since a progress message that cannot be delivered must not stop a run.
// Messages sent during a run have both flags false; `done` marks the closing one.
void emit_publish_progress(AppHandle& app, const std::string& message, bool done, bool ok) {
  try {
    Json payload = Json::object();
    payload["message"] = message;
    payload["done"] = done;
    payload["ok"] = ok;
    app.emit("publish-progress", payload);
  } catch (...) {
  }
}

void run_publish(DevtoolsClient& client, const PlatformConf& conf, const PublishRequest& req, AppHandle& app) {
  auto say = [&](const std::string& message) { emit_publish_progress(app, message, false, false); };
  const std::string& name = conf.display_name;

  UploadPlan plan = plan_upload(conf, req.files);
  for (const auto& notice : plan.notices) say(notice);
  const std::size_t n = plan.files.size();

  // Open the post page in the first tab, or in a new one when there is none.
  say("打开" + name + "发布页…");
  fetch_targets(client);
  std::vector<std::string> pages;
  try {
    pages = list_page_targets(client);
  } catch (const std::exception&) {
    // A failed listing is treated like a browser without tabs, so a new page is opened.
    pages.clear();
  }
  std::optional<Page> page;
  if (!pages.empty()) {
    try {
      page.emplace(attach_page(client, pages.front()));
      page->navigate(plan.page_url);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    try {
      page->bring_to_front();
    } catch (const std::exception&) {
    }
  } else {
    try {
      page.emplace(new_page(client, plan.page_url));
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  // The site sends a user who is not logged in on to its login page, sometimes only after a
  // while: the address is checked throughout the first 3 s and then at every pass of the wait for
  // the upload field.
  const std::string not_logged_in = fmt::format("尚未登录{0}，请先点「登录{0}」完成登录后再发布", name);
  auto check_login = [&] {
    std::optional<std::string> current;
    try {
      current = page->url();
    } catch (const std::exception&) {
      // An address that cannot be read is no redirect.
    }
    // Any address containing "login" counts as the redirect, wherever the word stands in it.
    if (current && current->find("login") != std::string::npos) fail(not_logged_in);
  };
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    check_login();
    pause(300ms);
  }
  // Catches a redirect that happened during the loop's last pause.
  check_login();

  // Files.
  say(fmt::format("上传素材（{} 个文件）…", n));
  std::optional<std::pair<Element, std::string>> input;
  // 20 s gives 66 passes. The loop has no pause of its own: each call with 0 seconds tries the
  // selectors once and then sleeps 300 ms, so the login check is repeated at that pace.
  for (int pass = 0, passes = selector_wait_passes(20); pass < passes && !input; ++pass) {
    check_login();
    input = wait_any_selector(*page, conf.upload_selectors, 0);  // one pass over the selectors
  }
  if (!input) fail("未找到上传入口（页面结构可能已变，需校准选择器——点页面上的「抓取页面结构」发给开发者）");
  try {
    page->set_file_input_files(input->first, plan.files);
  } catch (const std::exception& e) {
    // With a single file there is nothing smaller to retry; with more, the refusal is taken to
    // mean that the field accepts only one.
    if (n < 2) fail(e.what());
    say("该上传框不支持多选，改为只上传第 1 个文件");
    try {
      page->set_file_input_files(input->first, {plan.files.front()});
    } catch (const std::exception& again) {
      fail(again.what());
    }
  }

  // Title.
  const int wait = editor_wait_seconds(plan.files);
  say("等待素材上传完成、编辑区就绪…");
  auto title = wait_any_selector(*page, conf.title_selectors, wait);
  if (!title) {
    fail(fmt::format("等了 {} 秒仍没出现标题输入框：可能素材还在上传/转码，或标题选择器需要校准。"
                     "请点页面上的「抓取页面结构」把结果发给开发者。",
                     wait));
  }
  say("填写标题（命中 " + title->second + "）…");
  try {
    // Must come before the body search, which skips the marked element. If marking fails, the
    // search can tell the title only by its placeholder, and the readback below gives -1.
    page->call_function_on(title->first, kTitleMarkFunction);
  } catch (const std::exception&) {
  }
  try {
    page->scroll_into_view(title->first);
  } catch (const std::exception&) {
  }
  try {
    // Typing goes to whatever has the focus, so a failed click on the title ends the run.
    page->click(title->first);
  } catch (const std::exception& e) {
    fail(std::string("填写标题失败：") + e.what());
  }
  pause(300ms);
  try {
    type_text(*page, req.title);
  } catch (const std::exception& e) {
    fail(std::string("填写标题失败：") + e.what());
  }
  // The page measures in UTF-16 units, so the request is measured the same way.
  const auto wanted = static_cast<std::int64_t>(utf16_length(req.title));
  const std::int64_t got = eval_number(*page, kTitleReadbackScript);
  // Zero means the field was found but is blank. A negative value only means it could not be read,
  // which is not held against the run. Reading 20 of 25 units is reported as a possible cut by the
  // site.
  if (got == 0) fail("标题没能写进页面：请保持窗口开着，点「抓取页面结构」把结果发给开发者校准");
  if (got < 0) {
    say("标题已写入（读回校验跳过）");
  } else if (got >= wanted) {
    say(fmt::format("标题已写入 {} 字", got));
  } else {
    say(fmt::format("标题已写入 {} 字（原文 {} 字，可能被平台截断）", got, wanted));
  }

  // Body.
  say("定位正文编辑区…");
  const std::string locator = body_locator_script(conf.body_selectors);
  std::string described = eval_string(*page, locator);
  if (described.empty()) {
    // The editor may appear late, so the search gets one more try after 2 s.
    pause(2s);
    described = eval_string(*page, locator);
  }
  if (described.empty()) fail("未找到正文编辑区：请保持浏览器窗口开着，点页面上的「抓取页面结构」把结果发给开发者");
  say("正文编辑区：" + described);
  Element body;
  try {
    body = page->find_element("[data-qv-body]");
  } catch (const std::exception& e) {
    fail(std::string("取正文元素失败：") + e.what());
  }
  try {
    page->scroll_into_view(body);
  } catch (const std::exception&) {
  }
  try {
    // A failure is tolerated here, unlike for the title, because the locator script has already
    // focused the editor.
    page->click(body);
  } catch (const std::exception&) {
  }
  pause(400ms);
  try {
    type_text(*page, compose_body(req.body, req.tags, req.ai_label));
  } catch (const std::exception& e) {
    fail(std::string("填写正文失败：") + e.what());
  }
  const std::int64_t body_len = eval_number(*page, kBodyReadbackScript);
  // Stricter than the title check: a body that cannot be read back also ends the run, so nothing
  // is submitted unconfirmed.
  if (body_len <= 0) fail("正文没能写进页面（编辑器拦截了输入）：请保持窗口开着，点「抓取页面结构」发给开发者校准");
  say(fmt::format("正文已写入 {} 字", body_len));

  if (req.auto_submit) {
    say("点击发布…");
    bool clicked = false;
    try {
      // A missing "value" becomes null, which does not equal true and so counts as not clicked.
      clicked = page->evaluate(submit_script(conf.publish_button_text)).value("value", Json()) == Json(true);
    } catch (const std::exception&) {
    }
    // Reporting success without a click would tell the user a post went out that never did.
    if (!clicked) fail("未找到「发布」按钮，请在浏览器中手动点击发布");
  }
}

void platform_publish(AppHandle& app, const PublishRequest& req) {
  if (req.files.empty()) fail("请先选择要发布的图片/视频");
  const PlatformConf* conf = platform_conf(req.platform);
  if (conf == nullptr) fail("不支持的平台");
  // Claimed before the browser is looked for or started, so a refused second run touches neither
  // the window nor the page. It is held until this function exits.
  RunSlot slot(req.platform, *conf);
  auto edge = find_edge();
  if (!edge) fail("未找到 Edge 浏览器");
  fs::path profile = profile_dir(req.platform);
  const std::uint16_t port = debug_port_for(req.platform);

  std::optional<std::string> url = probe_devtools(port);
  if (url) {
    emit_publish_progress(app, "复用已打开的浏览器窗口…", false, false);
  } else {
    emit_publish_progress(app, "启动本机 Edge…", false, false);
    try {
      launch_edge(*edge, port, profile, "about:blank");
    } catch (const std::system_error& e) {
      fail("启动 Edge 失败：" + os_error_text(e.code()));
    }
    // Up to 60 pauses of 250 ms, about 15 s, plus the time the probes themselves take.
    for (int i = 0; i < 60 && !url; ++i) {
      pause(250ms);
      url = probe_devtools(port);
    }
    if (!url) fail("Edge 调试端口未就绪：请关掉所有 Edge 窗口后重试（同一套登录资料不能被两个 Edge 同时打开）");
  }

  std::unique_ptr<DevtoolsClient> client = open_client(*url);

  std::string failure;
  try {
    run_publish(*client, *conf, req, app);
  } catch (const std::exception& e) {
    failure = e.what();
    // An empty text stands for success below, so a failure without a message needs a substitute.
    if (failure.empty()) failure = "未知错误";
  }
  // Runs after success and failure alike, before the closing message. A failure is then reported
  // twice: as the final progress event and as the command's own error.
  client->abort();
  if (!failure.empty()) {
    emit_publish_progress(app, "失败：" + failure, true, false);
    fail(failure);
  }
  emit_publish_progress(app,
                        req.auto_submit
                            ? fmt::format("已提交发布到{}，请在打开的浏览器里确认结果（窗口会一直开着）", conf->display_name)
                            : fmt::format("已自动填好，浏览器窗口保持打开——请在里面检查内容后点「{}」，确认无误后自行关闭窗口",
                                          conf->publish_button_text),
                        true, true);
}

}  // namespace qv::publish
