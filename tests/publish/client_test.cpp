// The remote-debugging client against a real headless Chromium.
#include <chrono>
#include <future>
#include <thread>

#include "harness.hpp"
#include "publish/devtools.hpp"

namespace qv::ptest {
namespace {

using namespace qv::publish;
using namespace std::chrono_literals;

class PublishClient : public ConnectedBrowserTest {
 protected:
  Page first_page() {
    auto pages = list_page_targets(*client_);
    EXPECT_FALSE(pages.empty());
    return attach_page(*client_, pages.front());
  }
  // A call that only returns when its promise settles, which it never does. The page counts the
  // calls it has started in window.__qvHung, so a test can wait until one is really waiting.
  std::future<std::string> hanging_call(Page& page, std::chrono::milliseconds timeout) {
    return std::async(std::launch::async, [&page, this, timeout]() -> std::string {
      try {
        client_->call("Runtime.evaluate",
                      {{"expression", "window.__qvHung=(window.__qvHung||0)+1,new Promise(()=>{})"},
                       {"awaitPromise", true}},
                      session_of(page), timeout);
        return "answered";
      } catch (const ClientError& e) {
        return e.what();
      }
    });
  }
  // Waits until the browser has started a hanging call on the page, so its reply is outstanding.
  void wait_until_hanging(Page& page) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (page.evaluate("window.__qvHung||0").value("value", Json()) != Json(1)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the hanging call never reached the page";
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string session_of(Page& page) {
    // The session id is private to the page; attach a second session for raw calls.
    Json r = client_->call("Target.attachToTarget", {{"targetId", page.target_id()}, {"flatten", true}});
    return r.at("sessionId").get<std::string>();
  }
};

TEST_F(PublishClient, ListsPagesOpensPagesAndEvaluates) {
  fetch_targets(*client_);
  auto before = list_page_targets(*client_);
  ASSERT_EQ(before.size(), 1u);
  Page page = attach_page(*client_, before.front());
  EXPECT_EQ(page.evaluate("6*7").value("value", Json()), 42);
  EXPECT_EQ(page.url(), "about:blank");

  Page second = new_page(*client_, "about:blank#two");
  EXPECT_EQ(list_page_targets(*client_).size(), 2u);
  EXPECT_EQ(second.evaluate("location.hash").value("value", Json()), "#two");
  try {
    page.evaluate("throw new Error('boom')");
    FAIL() << "expected the script's exception";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("boom"), std::string::npos) << e.what();
  }
  try {
    page.navigate("https://nowhere.invalid/");
    FAIL() << "expected the navigation error";
  } catch (const ClientError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("net::ERR_", 0), 0u) << e.what();
  }
}

TEST_F(PublishClient, ReplyTimeoutFailsOneCallAndKeepsTheConnection) {
  Page page = first_page();
  auto t0 = std::chrono::steady_clock::now();
  std::string text = hanging_call(page, 1s).get();
  EXPECT_NE(text.find("Runtime.evaluate 等待浏览器回复超时"), std::string::npos) << text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(page.evaluate("1+1").value("value", Json()), 2);
}

TEST_F(PublishClient, BrowserDyingMidCallFailsTheCallAtOnce) {
  Page page = first_page();
  auto pending = hanging_call(page, 30s);
  wait_until_hanging(page);
  auto t0 = std::chrono::steady_clock::now();
  browser_->kill();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(pending.get().rfind("浏览器连接已断开：", 0), 0u);
  // Later calls fail at once too.
  t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(page.evaluate("1"), ClientError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  client_.reset();
}

TEST_F(PublishClient, AbortReleasesAWaitingCall) {
  Page page = first_page();
  auto pending = hanging_call(page, 30s);
  wait_until_hanging(page);
  client_->abort();
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "浏览器连接已断开：连接已关闭");
  EXPECT_THROW(page.evaluate("1"), ClientError);
  client_.reset();  // the drain task may still be finishing; it keeps what it uses alive
  // The browser is untouched: a new connection sees the same page.
  auto again = DevtoolsClient::connect(browser_->version_url());
  again->start_drain();
  EXPECT_EQ(list_page_targets(*again).size(), 1u);
}

TEST_F(PublishClient, ConnectFailures) {
  EXPECT_THROW(DevtoolsClient::connect("http://127.0.0.1:9/json/version"), ClientError);
  // A client that never starts draining is dropped cleanly.
  auto idle = DevtoolsClient::connect(browser_->version_url());
  idle.reset();
}

}  // namespace
}  // namespace qv::ptest
