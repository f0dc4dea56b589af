// Page scripts, typing, the selector wait and the page-structure dump on a real headless Chromium.
#include <chrono>
#include <thread>

#include "harness.hpp"
#include "publish/devtools.hpp"
#include "publish/page_scripts.hpp"
#include "publish/platform.hpp"

namespace qv::ptest {
namespace {

using namespace qv::publish;
using namespace std::chrono_literals;

// Fixture on top of the connected browser: it attaches to the first page and lets tests replace
// that page's content and run scripts in it.
class PublishPage : public ConnectedBrowserTest {
 protected:
  void SetUp() override {
    ConnectedBrowserTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the next line would use a client that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    page_.emplace(attach_page(*client_, list_page_targets(*client_).front()));
  }
  // Rewrites the current document instead of navigating, so the attached page stays valid and its
  // address does not change. Dumping the HTML as JSON turns it into a correctly quoted script
  // string, and the final 1 gives the evaluation a plain result.
  void load(const std::string& html) {
    page_->evaluate("document.open();document.write(" + Json(html).dump() + ");document.close();1");
  }
  // A script with no value, such as one that yields undefined, gives a null Json instead of an
  // exception.
  Json value(const std::string& script) { return page_->evaluate(script).value("value", Json()); }

  // Optional because a Page can be made only after the base SetUp has connected the client.
  std::optional<Page> page_;
};

TEST_F(PublishPage, SelectorWait) {
  load("<p class='b'>b</p><p class='c'>c</p>");
  // ".a" matches nothing, and both others do. The earlier one in the list wins, and the result
  // pairs the element with the selector that found it.
  auto hit = wait_any_selector(*page_, {".a", ".b", ".c"}, 5);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->second, ".b");
  EXPECT_EQ(page_->call_function_on(hit->first, "function(){return this.textContent}"), "b");

  auto t0 = std::chrono::steady_clock::now();
  // Zero seconds still means one pass, and the pass includes its pause: hence at least 300 ms, yet
  // well under a second.
  EXPECT_FALSE(wait_any_selector(*page_, {".missing"}, 0));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1000ms);

  // An element that appears later is found on a later pass.
  value("setTimeout(()=>{const e=document.createElement('i');e.className='late';document.body.append(e)},700);1");
  // The clock starts after the page's 700 ms timer was set, so the lower bound below is 600 ms to
  // allow for the time between the two.
  t0 = std::chrono::steady_clock::now();
  auto late = wait_any_selector(*page_, {".late"}, 5);
  ASSERT_TRUE(late);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);

  // An invalid selector is just no match.
  EXPECT_FALSE(wait_any_selector(*page_, {"[[["}, 0));
}

// Records the page's own key and input events, so the test sees what a site's editor would see and
// not just the final text.
TEST_F(PublishPage, TypingSendsLinesAndEnterPresses) {
  load("<textarea id='t'></textarea><script>window.seen=[];const t=document.getElementById('t');"
       "t.addEventListener('keydown',e=>seen.push('key:'+e.key+'/'+e.code+'/'+e.keyCode));"
       "t.addEventListener('keyup',e=>seen.push('up:'+e.key+'/'+e.code+'/'+e.keyCode));"
       "t.addEventListener('input',e=>seen.push(e.inputType+':'+(e.data\?\?'')));</script>");
  // type_text gets no element: the input goes to whatever has the focus.
  value("document.getElementById('t').focus();1");
  auto t0 = std::chrono::steady_clock::now();
  type_text(*page_, "a\n\nb");
  // "a\n\nb" splits into three lines, "a", "" and "b". At 80 ms for each plus 500 ms at the end,
  // that is at least 740 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3 * 80ms + 500ms);
  EXPECT_EQ(value("document.getElementById('t').value"), "a\n\nb");
  // The empty middle line sends no insertText, just the two Enter presses around it. Each Enter is
  // a full key down and key up, with the line break between them.
  EXPECT_EQ(value("seen.join(',')"),
            "insertText:a,key:Enter/Enter/13,insertLineBreak:,up:Enter/Enter/13,key:Enter/Enter/13,insertLineBreak:,up:Enter/Enter/13,"
            "insertText:b");

  // Setting the value from a script fires no input event. The array is emptied in place because
  // the listeners keep pushing to that same array.
  value("const x=document.getElementById('t');x.value='';seen.length=0;1");
  // A trailing line break yields a last, empty line: one Enter after the "x" and no insertion
  // following it.
  type_text(*page_, "x\n");
  EXPECT_EQ(value("document.getElementById('t').value"), "x\n");
  EXPECT_EQ(value("seen.join(',')"), "insertText:x,key:Enter/Enter/13,insertLineBreak:,up:Enter/Enter/13");

  value("document.getElementById('t').value='';seen.length=0;1");
  t0 = std::chrono::steady_clock::now();
  type_text(*page_, "");
  // Empty text still counts as one line: 80 + 500 = 580 ms, with no event sent to the page.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 580ms);
  EXPECT_EQ(value("seen.length"), 0);
}

TEST_F(PublishPage, EvaluationHelpersAndReadBack) {
  EXPECT_EQ(eval_number(*page_, "40+2"), 42);
  // -1 stands for "no whole number": a numeric string, a fraction, a thrown value and undefined
  // all end there, and none of them raises an error in the caller.
  EXPECT_EQ(eval_number(*page_, "'7'"), -1);
  EXPECT_EQ(eval_number(*page_, "1.5"), -1);
  EXPECT_EQ(eval_number(*page_, "throw 1"), -1);
  EXPECT_EQ(eval_number(*page_, "undefined"), -1);
  EXPECT_EQ(eval_string(*page_, "'x'+1"), "x1");
  // No conversion takes place: a number or a thrown error reads as an empty string.
  EXPECT_EQ(eval_string(*page_, "5"), "");
  EXPECT_EQ(eval_string(*page_, "throw new Error('e')"), "");

  load("<input id='t' value=''><div id='b' contenteditable='true'></div>");
  // No element carries the marks yet, and this reads as -1. A marked but empty field reads as 0
  // further down, so callers can tell "not found" from "empty".
  EXPECT_EQ(eval_number(*page_, kTitleReadbackScript), -1);
  EXPECT_EQ(eval_number(*page_, kBodyReadbackScript), -1);
  auto title = page_->find_element("#t");
  page_->call_function_on(title, kTitleMarkFunction);
  EXPECT_EQ(value("document.getElementById('t').getAttribute('data-qv-title')"), "1");
  EXPECT_EQ(eval_number(*page_, kTitleReadbackScript), 0);
  value("document.getElementById('t').value='  😀ab  ';1");
  // The spaces at both ends are trimmed, then UTF-16 units are counted: 2 for the emoji and 1 for
  // each letter, 4 in all.
  EXPECT_EQ(eval_number(*page_, kTitleReadbackScript), 4);
  value("const b=document.getElementById('b');b.setAttribute('data-qv-body','1');b.innerText='第一行\\n第二行';1");
  // Three characters, one line break and three characters make 7, so the break between lines is
  // counted.
  EXPECT_EQ(eval_number(*page_, kBodyReadbackScript), 7);
}

// Runs the locator script against small pages. Configured selectors come first, in their order and
// across all their matches. If they give nothing, a body-like placeholder hint beats height,
// ".ql-editor" beats height, and then the tallest candidate wins, the earlier one on a tie. Hidden
// elements and those marked or labelled as the title are passed over.
TEST_F(PublishPage, BodyLocatorRanking) {
  const std::vector<std::string> xhs = platform_conf("xiaohongshu")->body_selectors;
  const std::vector<std::string> dy = platform_conf("douyin")->body_selectors;
  // Matches nothing in these pages, which forces the script past the configured selectors into its
  // fallback ranking.
  const std::vector<std::string> none = {".no-such-editor"};
  struct Case {
    const char* what;
    std::string html;
    std::vector<std::string> selectors;
    std::string chosen;  // id of the element that must carry data-qv-body; empty: none
  };
  const Case cases[] = {
      {"marked title is skipped",
       "<div id='t' contenteditable='true' data-qv-title='1' data-placeholder='x'>T</div>"
       "<div id='b' contenteditable='true' data-placeholder='y'></div>",
       xhs, "b"},
      {"placeholder naming the title is refused",
       "<div id='t' contenteditable='true' placeholder='请输入标题'></div><div id='b' contenteditable='true'></div>", xhs,
       "b"},
      {"selector order beats placeholder hints",
       "<div id='a' contenteditable='true' data-placeholder='说点什么'></div>"
       "<div id='q' class='ql-editor' contenteditable='true'></div>",
       xhs, "q"},
      {"all matches of a selector are examined",
       "<div class='editor-kit-container'><div id='h' contenteditable='true' style='display:none'></div>"
       "<div id='v' contenteditable='true'></div></div>",
       dy, "v"},
      {"placeholder hint beats height",
       "<textarea id='big' style='height:300px'></textarea>"
       "<div id='b' contenteditable='true' aria-placeholder='输入正文'></div>",
       none, "b"},
      {"textarea with a hint",
       "<div id='a' contenteditable='true' style='height:300px'></div><textarea id='ta' placeholder='分享你的新鲜事'></textarea>",
       none, "ta"},
      {".ql-editor before height",
       "<div id='x' contenteditable='true' style='height:300px'></div>"
       "<div id='q' class='ql-editor' contenteditable='true' style='height:20px'></div>",
       none, "q"},
      {"hidden .ql-editor is not taken",
       "<div id='x' contenteditable='true' style='height:30px'></div>"
       "<div id='q' class='ql-editor' contenteditable='true' style='display:none'></div>",
       none, "x"},
      {"tallest candidate",
       "<div id='a' contenteditable='true' style='height:40px'></div>"
       "<div id='b' contenteditable='' style='height:90px'></div>",
       none, "b"},
      {"tie goes to the earlier",
       "<div id='a' contenteditable='true' style='height:50px'></div>"
       "<div id='b' contenteditable='true' style='height:50px'></div>",
       none, "a"},
      {"contenteditable=false is no candidate",
       "<div id='a' contenteditable='false' style='height:90px'></div><div id='b' contenteditable='true'></div>", none,
       "b"},
      {"nothing acceptable", "<div id='t' contenteditable='true' data-qv-title='1'></div><p>text</p>", none, ""},
  };
  for (const auto& c : cases) {
    // Each page also holds an element with a leftover mark from an earlier choice. It is not
    // editable, so it is no candidate itself.
    load(c.html + "<div id='old' data-qv-body='1'></div>");
    std::string described = eval_string(*page_, body_locator_script(c.selectors));
    // Lists all marked elements, so a successful choice must also have removed the old mark: with
    // "b" chosen the result is "b", not "b,old".
    Json chosen = value("[...document.querySelectorAll('[data-qv-body]')].map(e=>e.id).join(',')");
    if (c.chosen.empty()) {
      EXPECT_EQ(described, "") << c.what;
      EXPECT_EQ(chosen, "old") << c.what;  // nothing chosen: nothing changed
    } else {
      EXPECT_NE(described, "") << c.what;
      EXPECT_EQ(chosen, c.chosen) << c.what;
      // The chosen element must have the focus as well, because typing goes to the focused
      // element.
      EXPECT_EQ(value("document.activeElement.id"), c.chosen) << c.what;
    }
  }
}

TEST_F(PublishPage, BodyLocatorDescriptionAndCaret) {
  load("<div id='b' class='ql-editor' contenteditable='true' data-placeholder='输入正文描述'>已有内容</div>");
  // The description is the tag name, a dot and the class, then the placeholder text in quotes.
  EXPECT_EQ(eval_string(*page_, body_locator_script({".ql-editor"})), "DIV.ql-editor ph=\"输入正文描述\"");
  // The insertion lands behind the existing text, so the script has put the caret at the end and
  // not at the start.
  page_->insert_text("X");
  EXPECT_EQ(value("document.getElementById('b').innerText"), "已有内容X");

  std::string cls(80, 'c');
  std::string ph(100, 'p');
  load("<div id='b' class='" + cls + "' contenteditable='true' data-placeholder='" + ph + "'></div>");
  // The class is cut to 60 characters, then the whole to 120. "DIV.", the class and the opening of
  // the placeholder take 4 + 60 + 5 = 69, which leaves 51 of the 100 placeholder characters and no
  // closing quote.
  std::string expected = ("DIV." + cls.substr(0, 60) + " ph=\"" + ph + "\"").substr(0, 120);
  EXPECT_EQ(eval_string(*page_, body_locator_script({"#b"})), expected);

  load("<textarea id='t'></textarea>");
  // Without a class there is no dot, and a missing placeholder shows as an empty pair of quotes.
  EXPECT_EQ(eval_string(*page_, body_locator_script({"#t"})), "TEXTAREA ph=\"\"");
}

TEST_F(PublishPage, DumpHasTheExactShape) {
  // The padding is worked out from the tag without it, so the complete tag is exactly 500
  // characters and surely longer than the dump's cut.
  std::string pad(500 - std::string("<input type=\"file\" id=\"f1\" data-pad=\"\">").size(), 'A');
  std::string long_input = "<input type=\"file\" id=\"f1\" data-pad=\"" + pad + "\">";
  ASSERT_EQ(long_input.size(), 500u);
  load(long_input +
       "<input type=\"file\" accept=\"video/*\">"
       "<input placeholder=\"填写标题\" class=\"d-text\"><input type=\"text\"><input type=\"checkbox\">"
       "<textarea placeholder=\"说点什么\" class=\"area x\"></textarea>"
       "<div contenteditable=\"true\" class=\"ql-editor\" data-placeholder=\"输入正文\" placeholder=\"ignored\"></div>"
       "<div contenteditable=\"\" placeholder=\"p2\"></div><div contenteditable=\"true\"></div>"
       "<div contenteditable=\"false\"></div>"
       "<button> 发布 </button><button>  </button><div role=\"button\">存草稿</div><button><span>取消</span></button>");
  // The command is given a platform, not this fixture's page, so it finds the browser through the
  // platform's port by itself.
  auto answer = [&] {
    TestApp app;
    return call("platform_dump_dom", {{"platform", "xiaohongshu"}}, app);
  }();
  ASSERT_TRUE(answer.ok) << answer.error();
  // Each file input is reported as its own HTML, cut to 300 characters. Dumping the cut piece as
  // JSON gives the escaped form that the answer contains.
  std::string cut = long_input.substr(0, 300);
  std::string escaped = Json(cut).dump();
  // Left out are the checkbox, the contenteditable="false" block and the blank button.
  // data-placeholder wins over placeholder. A missing placeholder is "" for inputs but null for
  // editables.
  std::string expected = R"({
  "url": "about:blank",
  "file_inputs": [
    )" + escaped + R"(,
    "<input type=\"file\" accept=\"video/*\">"
  ],
  "text_inputs": [
    {
      "ph": "填写标题",
      "cls": "d-text",
      "tag": "INPUT"
    },
    {
      "ph": "",
      "cls": "",
      "tag": "INPUT"
    },
    {
      "ph": "说点什么",
      "cls": "area x",
      "tag": "TEXTAREA"
    }
  ],
  "editables": [
    {
      "cls": "ql-editor",
      "ph": "输入正文"
    },
    {
      "cls": "",
      "ph": "p2"
    },
    {
      "cls": "",
      "ph": null
    }
  ],
  "buttons": [
    "发布",
    "存草稿",
    "取消"
  ]
})";
  // The answer is one string and is compared whole, so key order and the two-space indentation are
  // part of what is checked.
  EXPECT_EQ(answer.value, expected);
}

TEST_F(PublishPage, DumpFailures) {
  TestApp app;
  // Only the Xiaohongshu port has a browser: Douyin and unknown identifiers find none.
  for (const char* platform : {"douyin", "whatever"}) {
    auto a = call("platform_dump_dom", {{"platform", platform}}, app);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), "没找到已打开的发布浏览器窗口：请先点「登录」或跑一次发布，保持窗口开着再抓取");
  }
  // A browser without pages.
  for (const auto& id : list_page_targets(*client_)) client_->call("Target.closeTarget", {{"targetId", id}});
  // A closed page can stay in the list for a moment. This polls up to 50 times at 100 ms, about 5
  // s, before the assertion below decides.
  for (int i = 0; i < 50 && !list_page_targets(*client_).empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(list_page_targets(*client_).empty());
  auto a = call("platform_dump_dom", {{"platform", "xiaohongshu"}}, app);
  EXPECT_FALSE(a.ok);
  // A different text from the one above: here the browser was reached, but it has no page to read.
  EXPECT_EQ(a.error(), "浏览器里没有可读取的标签页");
  EXPECT_TRUE(app.events().empty());
  // Argument errors come from the shell's reader.
  a = call("platform_dump_dom", Json::object(), app);
  EXPECT_EQ(a.error(), "invalid args `platform` for command `platform_dump_dom`: command platform_dump_dom missing required key platform");
}

}  // namespace
}  // namespace qv::ptest
