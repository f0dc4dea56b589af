/*
 * Locates, fills and reads back the fields of a post page, partly by scripts evaluated in the
 * browser and partly by simulated typing. The separate scripts share state through two marker
 * attributes in the page: the title mark keeps the body search away from the title input, and the
 * body mark lets a later lookup and the readback reach the editor that search chose. The title
 * therefore has to be marked before the body locator runs. The evaluation helpers turn failures
 * into -1 or an empty text, so their callers decide what a missing answer means.
 */
#include "publish/page_scripts.hpp"

#include <chrono>
#include <thread>

#include "base/error.hpp"
#include "base/json.hpp"
#include "publish/platform.hpp"

namespace qv::publish {

namespace {

using namespace std::chrono_literals;

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// A text as a JavaScript string literal (JSON escaping), the only way outside text enters a script.
std::string js_string(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

// Tries four sources in turn: the given selectors, candidates whose placeholder contains one of
// the words, `.ql-editor`, and last the tallest candidate. Each must be visible and must not look
// like the title. Old body marks are cleared first so that a single element carries the mark. The
// caret goes to the end of any existing content. The answer starts with the tag name, so an empty
// text can only mean that nothing was found.
constexpr const char* kBodyLocatorTemplate = R"JS((()=>{
const SEL=__SELECTORS__;
const ph=e=>e.getAttribute('data-placeholder')||e.getAttribute('placeholder')||e.getAttribute('aria-placeholder')||(e.dataset&&e.dataset.placeholder)||'';
const visible=e=>!!e&&(e.offsetParent!==null||e.getClientRects().length>0);
const notTitle=e=>!!e&&!e.hasAttribute('data-qv-title')&&!ph(e).includes('标题');
const ok=e=>visible(e)&&notTitle(e);
const cands=[...document.querySelectorAll('[contenteditable=true],[contenteditable=""],textarea')].filter(ok);
let el=null;
for(const s of SEL){const f=[...document.querySelectorAll(s)].find(ok);if(f){el=f;break}}
if(!el){const words=['正文','描述','说点什么','分享','内容'];el=cands.find(e=>{const p=ph(e);return words.some(w=>p.includes(w))})||null}
if(!el){const q=document.querySelector('.ql-editor');if(q&&ok(q))el=q}
if(!el){let best=null,h=-1;for(const e of cands){const r=e.getBoundingClientRect().height;if(r>h){h=r;best=e}}el=best}
if(!el)return '';
document.querySelectorAll('[data-qv-body]').forEach(e=>e.removeAttribute('data-qv-body'));
el.setAttribute('data-qv-body','1');
el.scrollIntoView({block:'center'});
el.focus();
try{const r=document.createRange();r.selectNodeContents(el);r.collapse(false);const s=window.getSelection();s.removeAllRanges();s.addRange(r)}catch(_){}
const cls=(typeof el.className==='string'&&el.className)?'.'+el.className.slice(0,60):'';
return (el.tagName+cls+' ph="'+ph(el)+'"').slice(0,120);
})())JS";

}  // namespace

const char* const kTitleMarkFunction = "function(){ this.setAttribute('data-qv-title','1') }";

const char* const kTitleReadbackScript =
    "(()=>{const e=document.querySelector('[data-qv-title]');if(!e)return -1;"
    "const v=e.value||e.innerText||'';return String(v).trim().length})()";

// Reads innerText before value, the reverse of the title script, because the body is usually an
// editable element. A marked but blank editor gives 0, which differs from -1 for a lost mark.
const char* const kBodyReadbackScript =
    "(()=>{const e=document.querySelector('[data-qv-body]');if(!e)return -1;"
    "const v=e.innerText||e.value||'';return String(v).trim().length})()";

const char* const kDumpScript = R"JS((()=>{
const all=s=>[...document.querySelectorAll(s)];
return JSON.stringify({
url:location.href,
file_inputs:all('input[type=file]').map(e=>e.outerHTML.slice(0,300)),
text_inputs:all('input[type=text],input:not([type]),textarea').map(e=>({ph:e.placeholder,cls:e.className,tag:e.tagName})),
editables:all('[contenteditable=true],[contenteditable=""]').map(e=>({cls:e.className,ph:e.getAttribute('data-placeholder')??e.getAttribute('placeholder')??null})),
buttons:all('button,[role=button]').map(e=>(e.textContent||'').trim()).filter(t=>t.length>0)
},null,2)})())JS";

// The comparison is exact after trimming, so a longer label that merely contains the text is not
// clicked. A true answer means the click was issued, not that the site accepted the post.
std::string submit_script(const std::string& button_text) {
  return "(()=>{const b=[...document.querySelectorAll('button')].find(x=>x.textContent.trim()===" +
         js_string(button_text) + ");if(b){b.click();return true}return false})()";
}

std::string body_locator_script(const std::vector<std::string>& body_selectors) {
  std::string array = "[";
  // Selectors a and b become ["a","b"]; an empty list becomes [], and the search then begins with
  // the placeholder words.
  for (std::size_t i = 0; i < body_selectors.size(); ++i) {
    if (i > 0) array += ",";
    array += js_string(body_selectors[i]);
  }
  array += "]";
  std::string script = kBodyLocatorTemplate;
  auto at = script.find("__SELECTORS__");
  // The template must keep its marker: without it `at` would be npos and replace would throw
  // std::out_of_range.
  script.replace(at, std::string_view("__SELECTORS__").size(), array);
  return script;
}

int selector_wait_passes(int seconds) {
  // Widened before multiplying so that large values do not overflow. 20 s gives 20000 / 300 = 66
  // passes; 0 s gives 0, raised to 1.
  long long passes = static_cast<long long>(seconds) * 1000 / 300;
  if (passes < 1) passes = 1;
  return static_cast<int>(passes);
}

std::optional<std::pair<Element, std::string>> wait_any_selector(Page& page, const std::vector<std::string>& selectors,
                                                                 int seconds) {
  int passes = selector_wait_passes(seconds);
  for (int pass = 0; pass < passes; ++pass) {
    for (const auto& selector : selectors) {
      try {
        return std::make_pair(page.find_element(selector), selector);
      } catch (const std::exception&) {
        // not there (yet)
      }
    }
    // Runs after the last pass too, so a call with 0 seconds still takes 300 ms. run_publish
    // relies on that to pace its own loop.
    pause(300ms);
  }
  return std::nullopt;
}

// Splits at each newline and keeps empty lines: "a\n\nb" becomes "a", "", "b", which types a,
// Enter, Enter, b. A failed Enter is ignored and the next line is still typed, whereas a failed
// insert_text ends the call.
void type_text(Page& page, const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty()) page.insert_text(lines[i]);
    if (i + 1 < lines.size()) {
      try {
        page.press_enter();
      } catch (const std::exception&) {
      }
    }
    pause(80ms);
  }
  pause(500ms);
}

std::int64_t eval_number(Page& page, const std::string& script) {
  try {
    Json r = page.evaluate(script);
    auto v = r.find("value");
    if (v == r.end()) return -1;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    // A whole number may arrive as a float: 12.0 is returned as 12, while 12.5 falls through to
    // -1.
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
    }
    return -1;
  } catch (const std::exception&) {
    return -1;
  }
}

std::string eval_string(Page& page, const std::string& script) {
  try {
    Json r = page.evaluate(script);
    auto v = r.find("value");
    if (v == r.end() || !v->is_string()) return {};
    return v->get<std::string>();
  } catch (const std::exception&) {
    return {};
  }
}

std::string platform_dump_dom(const std::string& platform) {
  std::uint16_t port = debug_port_for(platform);
  auto url = probe_devtools(port);
  if (!url) fail("没找到已打开的发布浏览器窗口：请先点「登录」或跑一次发布，保持窗口开着再抓取");
  std::unique_ptr<DevtoolsClient> client = open_client(*url);
  std::string dump;
  try {
    fetch_targets(*client);
    auto pages = list_page_targets(*client);
    if (pages.empty()) fail("浏览器里没有可读取的标签页");
    Page page = attach_page(*client, pages.front());
    // A missing "value" becomes a null Json, whose conversion to a string throws and is reported
    // through the inner catch.
    Json value = page.evaluate(kDumpScript).value("value", Json());
    try {
      dump = value.get<std::string>();
    } catch (const Json::exception& e) {
      fail(e.what());
    }
  } catch (const CommandError&) {
    // Command errors already carry the user's text and pass on unchanged; other exceptions are
    // converted below. Either way only the connection is dropped and the browser stays open.
    client->abort();
    throw;
  } catch (const std::exception& e) {
    client->abort();
    fail(e.what());
  }
  client->abort();
  return dump;
}

}  // namespace qv::publish
