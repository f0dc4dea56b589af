// The interface's fetch against loopback servers that misbehave: one that takes the request and
// never answers, one whose body stops half-way, one that answers late but in time, one whose
// answer never ends.
#include <gtest/gtest.h>

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/http.hpp"
#include "env_var.hpp"
#include "http_service.hpp"
#include "loopback.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads the request head, waits `delay`, writes `reply` (possibly nothing)
// and then holds the connection open, reading, until the client goes away.
class SilentServer {
 public:
  explicit SilentServer(std::string reply = {}, std::chrono::milliseconds delay = 0ms)
      : listener_(listen_loopback()), port_(bound_port(listener_)) {
    thread_ = std::thread([this, reply = std::move(reply), delay] { serve(reply, delay); });
  }
  ~SilentServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }

 private:
  void serve(const std::string& reply, std::chrono::milliseconds delay) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(delay);
    if (!reply.empty() && ::write(fd, reply.data(), reply.size()) < 0) {
      ::close(fd);
      return;
    }
    // Bounded: the client gives up long before this.
    pollfd c{fd, POLLIN, 0};
    while (::poll(&c, 1, 30'000) > 0 && ::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }

  int listener_;
  int port_;
  std::thread thread_;
};

struct Outcome {
  bool ok = false;
  Json value;
};

std::shared_ptr<Resolver> resolver_into(std::promise<Outcome>& p) {
  return std::make_shared<Resolver>([&p](bool ok, const Json& v) { p.set_value({ok, v}); });
}

Outcome await(std::promise<Outcome>& p) {
  auto f = p.get_future();
  // Bounded per step; the timeouts under test are a second or two.
  if (f.wait_for(30s) != std::future_status::ready) return {false, Json("no outcome within 30 s")};
  return f.get();
}

std::uint64_t start(HttpService& service, const std::string& url, const char* method = "GET", const char* data = nullptr) {
  Json cfg = {{"method", method}, {"url", url}, {"headers", Json::array()}};
  if (data != nullptr) cfg["data"] = data;
  return service.fetch(Json{{"clientConfig", cfg}});
}

HttpService any_scope() {
  return HttpService([](std::string_view) { return true; });
}

TEST(E2E_HttpService, ARequestNobodyAnswersFailsWithTheNoAnswerText) {
  EnvVar timeout(HttpService::kTestAnswerTimeoutHook, "700");
  EnvVar stall(kTestStallSecondsHook, std::nullopt);  // the 60 s stall rule must not be what ends it
  // A GET, and a POST whose small body goes out whole before the wait begins.
  for (auto [method, data] : {std::pair<const char*, const char*>{"GET", nullptr}, {"POST", "eyJhIjoxfQ=="}}) {
    SCOPED_TRACE(method);
    SilentServer server;
    HttpService service = any_scope();
    std::promise<Outcome> head;
    auto began = std::chrono::steady_clock::now();
    service.send(start(service, server.url(), method, data), resolver_into(head));
    Outcome out = await(head);
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, Json(HttpService::no_answer_text(700)));
    EXPECT_GE(waited, 650ms);
  }
}

TEST(E2E_HttpService, TheNoAnswerTextNamesTheTimeoutInSeconds) {
  EXPECT_EQ(HttpService::no_answer_text(60'000), "服务器无应答：60 秒内没有收到任何回复");
  EXPECT_EQ(HttpService::no_answer_text(1'500), "服务器无应答：1.5 秒内没有收到任何回复");
  {
    EnvVar timeout(HttpService::kTestAnswerTimeoutHook, std::nullopt);
    EXPECT_EQ(HttpService::answer_timeout_ms(), 60'000);
  }
  for (const char* bad : {"0", "-5", "12ms", ""}) {
    EnvVar timeout(HttpService::kTestAnswerTimeoutHook, bad);
    EXPECT_EQ(HttpService::answer_timeout_ms(), 60'000) << bad;
  }
}

TEST(E2E_HttpService, AnAnswerThatComesInTimeIsRead) {
  EnvVar timeout(HttpService::kTestAnswerTimeoutHook, "3000");
  SilentServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 300ms);
  HttpService service = any_scope();
  std::uint64_t rid = start(service, server.url());
  std::promise<Outcome> head;
  service.send(rid, resolver_into(head));
  Outcome h = await(head);
  ASSERT_TRUE(h.ok) << h.value.dump();
  EXPECT_EQ(h.value["status"], 200);
  std::promise<Outcome> body;
  service.read_body(rid, resolver_into(body));
  Outcome b = await(body);
  ASSERT_TRUE(b.ok) << b.value.dump();
  EXPECT_EQ(b.value["data"], "b2s=");  // "ok"
}

TEST(E2E_HttpService, ABodyThatStopsFailsUnderTheStallRule) {
  // The answer timeout ends only a wait for the first byte; a body that stops is the stall rule's.
  EnvVar timeout(HttpService::kTestAnswerTimeoutHook, "300");
  EnvVar stall(kTestStallSecondsHook, "1");
  SilentServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
  HttpService service = any_scope();
  std::uint64_t rid = start(service, server.url());
  std::promise<Outcome> head;
  service.send(rid, resolver_into(head));
  Outcome h = await(head);
  ASSERT_TRUE(h.ok) << h.value.dump();
  // Reads until the failure: the first part of the body may come first.
  for (int i = 0; i < 5; ++i) {
    std::promise<Outcome> body;
    service.read_body(rid, resolver_into(body));
    Outcome b = await(body);
    if (!b.ok) {
      EXPECT_EQ(b.value, Json(stall_text(1)));
      return;
    }
    ASSERT_FALSE(b.value["done"].get<bool>()) << "the cut body must not end as complete";
  }
  FAIL() << "the stalled body never failed";
}

// The whole body of a sent request, or the failure text.
std::string read_all(HttpService& service, std::uint64_t rid) {
  std::string out;
  for (int i = 0; i < 10'000; ++i) {
    std::promise<Outcome> body;
    service.read_body(rid, resolver_into(body));
    Outcome b = await(body);
    if (!b.ok) return "failed: " + b.value.dump();
    gsize len = 0;
    guchar* bytes = g_base64_decode(b.value["data"].get<std::string>().c_str(), &len);
    out.append(reinterpret_cast<const char*>(bytes), len);
    g_free(bytes);
    if (b.value["done"].get<bool>()) return out;
  }
  return "failed: no end";
}

TEST(E2E_HttpService, ListsOfASuccessfulJsonAnswerArriveCut) {
  std::string list = "[";
  for (int i = 0; i < 20'000; ++i) list += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
  list += "]";
  const std::string answer = "{\"code\":0,\"data\":{\"items\":" + list + ",\"total\":20000},\"items\":[1,2,3]}";
  const Json keep = Json::array({Json{{"path", {"data", "items"}}, {"max", 2}}});
  struct Case {
    const char* head;
    bool cut;
  };
  for (auto [head, cut] : {Case{"200 OK\r\nContent-Type: application/json; charset=utf-8", true},
                           Case{"200 OK\r\nContent-Type: Application/JSON", true},
                           Case{"200 OK\r\nContent-Type: text/plain", false},
                           Case{"200 OK", false},
                           Case{"404 Not Found\r\nContent-Type: application/json", false}}) {
    SCOPED_TRACE(head);
    SilentServer server(fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n\r\n{}", head, answer.size(), answer));
    HttpService service = any_scope();
    Json cfg = {{"method", "GET"}, {"url", server.url()}, {"headers", Json::array()}, {"keepFirst", keep}};
    std::uint64_t rid = service.fetch(Json{{"clientConfig", cfg}});
    std::promise<Outcome> h;
    service.send(rid, resolver_into(h));
    ASSERT_TRUE(await(h).ok);
    EXPECT_EQ(read_all(service, rid),
              cut ? R"({"code":0,"data":{"items":[{"id":0},{"id":1}],"total":20000},"items":[1,2,3]})" : answer);
  }
}

TEST(E2E_HttpService, AListCutOfTheWrongShapeIsRefused) {
  HttpService service = any_scope();
  for (const Json& keep : {Json(3), Json::array({Json{{"path", "data"}, {"max", 2}}}), Json::array({Json{{"path", {"a"}}}}),
                           Json::array({Json{{"path", {"a"}}, {"max", -1}}}), Json::array({Json{{"path", {"a"}}, {"max", 1.5}}}),
                           Json::array({Json{{"path", {1}}, {"max", 1}}}),
                           Json::array({Json{{"path", Json::array({"a", "a", "a", "a", "a", "a", "a", "a", "a"})}, {"max", 1}}})}) {
    Json cfg = {{"method", "GET"}, {"url", "http://127.0.0.1:9/"}, {"keepFirst", keep}};
    try {
      service.fetch(Json{{"clientConfig", cfg}});
      ADD_FAILURE() << "accepted " << keep.dump();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("`keepFirst` must be a list of"), std::string::npos) << e.what();
    }
  }
  Json cfg = {{"method", "GET"}, {"url", "http://127.0.0.1:9/"}, {"keepFirst", nullptr}};
  EXPECT_NO_THROW(service.fetch(Json{{"clientConfig", cfg}}));
}

// Waits (bounded) until `done` holds.
template <typename F>
bool wait_until(F done) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Accepts one connection, reads the request head, writes `head` and then `piece` after `piece`
// (every `interval`) until the client goes away, which it records.
class EndlessServer {
 public:
  EndlessServer(std::string head, std::string piece, std::chrono::milliseconds interval = 0ms)
      : listener_(listen_loopback()), port_(bound_port(listener_)) {
    thread_ = std::thread([this, head = std::move(head), piece = std::move(piece), interval] { serve(head, piece, interval); });
  }
  ~EndlessServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/endless"; }
  // True once a write failed because the client closed the connection.
  bool client_left() const { return client_left_; }

 private:
  void serve(const std::string& head, const std::string& piece, std::chrono::milliseconds interval) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    auto write_all = [&](const std::string& bytes) {
      for (std::size_t off = 0; off < bytes.size();) {
        pollfd w{fd, POLLOUT, 0};
        if (stop_ || ::poll(&w, 1, 200) < 0) return false;
        if (!(w.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      return true;
    };
    bool ok = write_all(head);
    // Bounded: every test ends its transfer within seconds.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (ok && !stop_ && std::chrono::steady_clock::now() < until) {
      if (interval > 0ms) std::this_thread::sleep_for(interval);
      ok = write_all(piece);
    }
    if (!ok && !stop_) client_left_ = true;
    ::close(fd);
  }

  int listener_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> client_left_{false};
  std::thread thread_;
};

std::uint64_t start_with(HttpService& service, const std::string& url, Json extra) {
  Json cfg = {{"method", "GET"}, {"url", url}, {"headers", Json::array()}};
  for (auto& [k, v] : extra.items()) cfg[k] = v;
  return service.fetch(Json{{"clientConfig", cfg}});
}

TEST(E2E_HttpService, AnAnswerOverItsSizeBoundFailsWhileItArrives) {
  EnvVar timeout(HttpService::kTestAnswerTimeoutHook, std::nullopt);
  const std::uint64_t bound = 1u << 20;
  std::string entries;
  for (int i = 0; i < 1000; ++i) entries += "{\"id\":\"x\",\"name\":\"entry\"},";
  struct Case {
    const char* what;
    std::string head, first, piece;
    Json keep;
  };
  const std::string json_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
  for (const Case& c : {
           // the list cut drops every entry: nothing reaches the page, yet the bound counts them
           Case{"endless list, cut", json_head, "{\"tools\":[", entries, Json::array({Json{{"path", {"tools"}}, {"max", 0}}})},
           Case{"endless text", json_head, "{\"tools\":[],\"note\":\"", std::string(64 * 1024, 'A'), nullptr},
           Case{"declared too long",
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5000000000\r\n\r\n", "{", "\"", nullptr},
       }) {
    SCOPED_TRACE(c.what);
    EndlessServer server(c.head + c.first, c.piece);
    HttpService service = any_scope();
    std::uint64_t rid = start_with(service, server.url(), {{"maxBodyBytes", bound}, {"keepFirst", c.keep}});
    std::promise<Outcome> head;
    service.send(rid, resolver_into(head));
    ASSERT_TRUE(await(head).ok);
    std::string got = read_all(service, rid);
    EXPECT_EQ(got, "failed: " + Json(HttpService::too_large_text(bound)).dump());
    EXPECT_TRUE(wait_until([&] { return server.client_left(); })) << "the server still sends";
  }
  EXPECT_EQ(HttpService::too_large_text(64u << 20), "服务器返回的内容超过 64 MiB");
}

TEST(E2E_HttpService, AnAnswerStillArrivingAtItsTotalTimeFails) {
  EnvVar timeout(HttpService::kTestAnswerTimeoutHook, std::nullopt);
  EnvVar stall(kTestStallSecondsHook, std::nullopt);
  // Faster than the stall rule asks, never ending.
  EndlessServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"a\":\"",
                       std::string(2048, 'x'), 100ms);
  HttpService service = any_scope();
  auto began = std::chrono::steady_clock::now();
  std::uint64_t rid = start_with(service, server.url(), {{"totalTimeout", 1200}, {"maxBodyBytes", 64u << 20}});
  std::promise<Outcome> head;
  service.send(rid, resolver_into(head));
  ASSERT_TRUE(await(head).ok);
  EXPECT_EQ(read_all(service, rid), "failed: " + Json(HttpService::total_time_text(1200)).dump());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1100ms);
  EXPECT_TRUE(wait_until([&] { return server.client_left(); }));
  EXPECT_EQ(HttpService::total_time_text(120'000), "服务器回复超时：120 秒内没有传完");
}

TEST(E2E_HttpService, ARequestMayNameALongerAnswerWindowWhichTheTestHookShrinksInProportion) {
  // The hook makes 60 s into 300 ms: a request asking for 5 minutes gets 1.5 s.
  EnvVar timeout(HttpService::kTestAnswerTimeoutHook, "300");
  EXPECT_EQ(HttpService::window_ms(300'000), 1500);
  EXPECT_EQ(HttpService::window_ms(60'000), 300);
  EXPECT_EQ(HttpService::window_ms(1), 1);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  {
    SilentServer server(reply, 700ms);
    HttpService service = any_scope();
    std::uint64_t rid = start_with(service, server.url(), {{"answerTimeout", 300'000}});
    std::promise<Outcome> head;
    service.send(rid, resolver_into(head));
    Outcome h = await(head);
    ASSERT_TRUE(h.ok) << h.value.dump();
    EXPECT_EQ(read_all(service, rid), "ok");
  }
  {
    // The answer clock is looked at about once a second: the plain window has long passed by then.
    SilentServer server(reply, 2500ms);
    HttpService service = any_scope();
    std::promise<Outcome> head;
    service.send(start(service, server.url()), resolver_into(head));
    Outcome h = await(head);
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.value, Json(HttpService::no_answer_text(300)));
  }
  EnvVar plain(HttpService::kTestAnswerTimeoutHook, std::nullopt);
  EXPECT_EQ(HttpService::window_ms(300'000), 300'000);
}

TEST(E2E_HttpService, ACancelledTransferClosesItsConnection) {
  EnvVar timeout(HttpService::kTestAnswerTimeoutHook, std::nullopt);
  for (bool body_only : {false, true}) {
    SCOPED_TRACE(body_only ? "cancel_body" : "cancel");
    EndlessServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"tools\":[",
                         "{\"id\":\"a\",\"name\":\"b\"},", 1ms);
    HttpService service = any_scope();
    std::uint64_t rid = start_with(service, server.url(), {{"keepFirst", Json::array({Json{{"path", {"tools"}}, {"max", 0}}})}});
    std::promise<Outcome> head;
    service.send(rid, resolver_into(head));
    ASSERT_TRUE(await(head).ok);
    if (body_only) service.cancel_body(rid); else service.cancel(rid);
    EXPECT_TRUE(wait_until([&] { return server.client_left(); })) << "the transfer goes on after its cancel";
  }
}

// Accepts one connection and reads a request whose body has a Content-Length: slowly (a small
// read, then a short rest) until `slow_for` has passed since the head arrived, then the rest at
// full speed; then answers 200 with "ok". `took` is how long the body took to read.
class SlowReadingServer {
 public:
  explicit SlowReadingServer(std::chrono::milliseconds slow_for)
      : listener_(listen_loopback()), port_(bound_port(listener_)) {
    thread_ = std::thread([this, slow_for] { serve(slow_for); });
  }
  ~SlowReadingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }
  // Set before the answer is written.
  std::atomic<std::int64_t> took_ms{0};
  std::atomic<std::size_t> body_bytes{0};

 private:
  void serve(std::chrono::milliseconds slow_for) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    std::vector<char> buf(1 << 16);
    std::size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buf.data(), 4096);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto at = got.find("Content-Length: "); at != std::string::npos) length = std::stoul(got.substr(at + 16));
    body_bytes = end == std::string::npos ? 0 : got.size() - end - 4;
    const auto began = std::chrono::steady_clock::now();
    while (body_bytes < length) {
      const bool slow = std::chrono::steady_clock::now() - began < slow_for;
      ssize_t n = ::read(fd, buf.data(), slow ? 16 * 1024 : buf.size());
      if (n <= 0) break;
      body_bytes += static_cast<std::size_t>(n);
      if (slow) std::this_thread::sleep_for(20ms);
    }
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    if (body_bytes == length && ::write(fd, reply.data(), reply.size()) < 0) body_bytes = 0;
    // Bounded: the client closes once it has the answer.
    pollfd c{fd, POLLIN, 0};
    while (::poll(&c, 1, 30'000) > 0 && ::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }

  int listener_;
  int port_;
  std::thread thread_;
};

// The no-answer window runs from the request's last byte sent, not from its start: a large body
// that a server takes in slowly, for longer than the window, and then answers, gets its answer.
TEST(E2E_HttpService, ABodySentSlowlyIsNotNoAnswer) {
  constexpr long kWindowMs = 1000;
  EnvVar timeout(HttpService::kTestAnswerTimeoutHook, std::to_string(kWindowMs));
  EnvVar stall(kTestStallSecondsHook, std::nullopt);
  // Far more than the socket buffers between the two ends hold, so the client is still sending
  // while the server reads slowly.
  const std::string body(24u << 20, 'b');
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size());
  const std::string data = encoded;
  g_free(encoded);
  std::promise<Outcome> head;
  std::uint64_t rid = 0;
  {
    SlowReadingServer server(std::chrono::milliseconds(kWindowMs * 5 / 2));
    HttpService service = any_scope();
    rid = start(service, server.url(), "POST", data.c_str());
    service.send(rid, resolver_into(head));
    Outcome h = await(head);
    ASSERT_TRUE(h.ok) << h.value.dump();
    EXPECT_EQ(h.value["status"], 200);
    EXPECT_EQ(read_all(service, rid), "ok");
    EXPECT_EQ(server.body_bytes.load(), body.size());
    // What makes the case: the upload itself outlasted the window.
    EXPECT_GT(server.took_ms.load(), kWindowMs * 2);
  }
}

// A header line past the client's limit fails the request as a head too large, not as the
// client's "out of memory".
TEST(E2E_HttpService, AnAnswerHeadTooLargeIsSaidSo) {
  EnvVar stall(kTestStallSecondsHook, std::nullopt);
  EndlessServer server("HTTP/1.1 200 OK\r\nX-Big: ", std::string(64 * 1024, 'h'));
  HttpService service = any_scope();
  std::uint64_t rid = start_with(service, server.url(), Json::object());
  std::promise<Outcome> head;
  service.send(rid, resolver_into(head));
  Outcome h = await(head);
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.value, "服务器返回的响应头过大");
}

}  // namespace
}  // namespace qv
