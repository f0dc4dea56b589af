// The interface's fetch against loopback servers that misbehave: one that takes the request and
// never answers, one whose answer stops or trickles, one that answers late but in time, one whose
// answer never ends, one that stops taking the request's body; and answers at their size bound.
#include <gtest/gtest.h>

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
#include "paced_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Every time rule of the fetch runs scaled by this one factor (the test hook), so the rules keep
// the order they ship with: the answer window 60 s -> 2.4 s, a generation's 300 s -> 12 s, the
// stall rule 60 s -> 2.4 s, the clock's tick 1 s -> 40 ms.
constexpr const char* kScaleText = "0.04";
constexpr double kScale = 0.04;
// A time of the shipped rules as it runs here.
long scaled(long ms) { return std::lround(static_cast<double>(ms) * kScale); }
std::chrono::milliseconds scaled_time(long ms) { return std::chrono::milliseconds(scaled(ms)); }

constexpr long kPlainWindowMs = 60'000;       // the answer window of a request that names none
constexpr long kGenerationWindowMs = 300'000;  // the one a generation names
constexpr long kStallMs = 60'000;              // the stall rule's window

std::uint64_t start(HttpService& service, const std::string& url, const char* method = "GET", const char* data = nullptr) {
  Json cfg = {{"method", method}, {"url", url}, {"headers", Json::array()}};
  if (data != nullptr) cfg["data"] = data;
  return service.fetch(Json{{"clientConfig", cfg}});
}

HttpService any_scope() {
  return HttpService([](std::string_view) { return true; });
}

// A request nobody answers ends at its own answer window, with a text naming that window.
TEST(E2E_HttpService, ARequestNobodyAnswersFailsAtItsWindowNamingIt) {
  EnvVar scale(kTestTimeScaleHook, kScaleText);
  struct Case {
    const char* what;
    const char* method;
    const char* data;  // a small body goes out whole before the wait begins
    long window_ms;    // as shipped; 0: the request names none
  };
  const Case cases[] = {
      {"GET", "GET", nullptr, 0},
      {"POST", "POST", "eyJhIjoxfQ==", 0},
      {"a generation's POST", "POST", "eyJhIjoxfQ==", kGenerationWindowMs},
  };
  std::vector<std::future<void>> rows;
  for (const Case& c : cases) {
    rows.push_back(std::async(std::launch::async, [&c] {
      SCOPED_TRACE(c.what);
      const long window = scaled(c.window_ms > 0 ? c.window_ms : kPlainWindowMs);
      PacedServer server;
      HttpService service = any_scope();
      Json cfg = {{"method", c.method}, {"url", server.url()}, {"headers", Json::array()}};
      if (c.data != nullptr) cfg["data"] = c.data;
      if (c.window_ms > 0) cfg["answerTimeout"] = c.window_ms;
      std::promise<Outcome> head;
      auto began = std::chrono::steady_clock::now();
      service.send(service.fetch(Json{{"clientConfig", cfg}}), resolver_into(head));
      Outcome out = await(head, std::chrono::milliseconds(2 * window + 5000));
      auto waited = std::chrono::steady_clock::now() - began;
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.value, Json(HttpService::no_answer_text(window)));
      EXPECT_GE(waited, std::chrono::milliseconds(window - 50));
    }));
  }
  for (auto& row : rows) row.get();
}

TEST(E2E_HttpService, TheTextsNameTheirTimesInSeconds) {
  EXPECT_EQ(HttpService::no_answer_text(60'000), "服务器无应答：60 秒内没有收到任何回复");
  EXPECT_EQ(HttpService::no_answer_text(300'000), "服务器无应答：300 秒内没有收到任何回复");
  EXPECT_EQ(HttpService::no_answer_text(1'500), "服务器无应答：1.5 秒内没有收到任何回复");
  EXPECT_EQ(stall_text_ms(60'000), "传输停滞：60 秒内少于 1024 字节/秒，已中止");
  EXPECT_EQ(stall_text_ms(2'400), "传输停滞：2.4 秒内少于 1024 字节/秒，已中止");
  EXPECT_EQ(stall_text(60), stall_text_ms(60'000));
}

// The one factor of the test hook: a positive finite decimal number, else none (1). Every time
// scales by it, never below 1 ms (or 1 s where libcurl counts whole seconds).
TEST(E2E_HttpService, TheTimeScaleHookTakesOnlyAPositiveNumber) {
  {
    EnvVar unset(kTestTimeScaleHook, std::nullopt);
    EXPECT_EQ(time_scale(), 1.0);
    EXPECT_EQ(scaled_ms(300'000), 300'000);
    EXPECT_EQ(stall_seconds(), 60);
  }
  const std::pair<const char*, double> hooks[] = {{"0.04", 0.04}, {"2", 2.0}, {"1e-3", 0.001}, {"0", 1.0},   {"-0.5", 1.0},
                                                  {"", 1.0},      {"x", 1.0}, {"0.5s", 1.0},   {"nan", 1.0}, {"inf", 1.0}};
  for (const auto& [value, factor] : hooks) {
    EnvVar hook(kTestTimeScaleHook, value);
    EXPECT_EQ(time_scale(), factor) << value;
  }
  EnvVar hook(kTestTimeScaleHook, kScaleText);
  EXPECT_EQ(scaled_ms(60'000), 2'400);
  EXPECT_EQ(scaled_ms(300'000), 12'000);
  EXPECT_EQ(scaled_ms(10), 1);  // 0.4 ms
  EXPECT_EQ(stall_seconds(), 2);
  EXPECT_EQ(scaled_seconds(10), 1);
}

// The whole body of a sent request, or the failure text (each read bounded by `bound`).
std::string read_all(HttpService& service, std::uint64_t rid, std::chrono::milliseconds bound = 30s) {
  std::string out;
  for (int i = 0; i < 10'000; ++i) {
    std::promise<Outcome> body;
    service.read_body(rid, resolver_into(body));
    Outcome b = await(body, bound);
    if (!b.ok) return "failed: " + b.value.dump();
    gsize len = 0;
    guchar* bytes = g_base64_decode(b.value["data"].get<std::string>().c_str(), &len);
    out.append(reinterpret_cast<const char*>(bytes), len);
    g_free(bytes);
    if (b.value["done"].get<bool>()) return out;
  }
  return "failed: no end";
}

std::string failed(const std::string& text) { return "failed: " + Json(text).dump(); }

std::string base64(const std::string& bytes) {
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = enc;
  g_free(enc);
  return out;
}

// Runs each row on a thread of its own (the rows wait on clocks: side by side they take the time of
// the longest) and waits for all.
template <typename Row, typename F>
void side_by_side(const std::vector<Row>& rows, F run) {
  std::vector<std::future<void>> running;
  for (const Row& row : rows) running.push_back(std::async(std::launch::async, [&run, &row] { run(row); }));
  for (auto& r : running) r.get();
}

// The wait for the first byte of the answer is the request's own window, and nothing else runs
// then: a generation answered after 90 s or after 4 minutes (past the plain window and the stall
// rule's 60 s) is read; a plain request answered after 90 s has ended at its 60 s. The requests
// carry the bounds the interface sends with them.
TEST(E2E_HttpService, TheWaitForTheFirstByteIsTheRequestsOwnWindow) {
  EnvVar scale(kTestTimeScaleHook, kScaleText);
  struct Case {
    const char* what;
    bool generation;
    long answer_after_ms;  // as shipped
    bool read;
  };
  const std::vector<Case> cases = {
      {"plain, answered after 30 s", false, 30'000, true},
      {"generation, answered after 90 s", true, 90'000, true},
      {"generation, answered after 4 minutes", true, 240'000, true},
      {"plain, answered after 90 s", false, 90'000, false},
  };
  const std::string body = R"({"content":"标题一\n#话题"})";
  const std::string reply =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  side_by_side(cases, [&](const Case& c) {
    SCOPED_TRACE(c.what);
    PacedServer server(reply, scaled_time(c.answer_after_ms));
    HttpService service = any_scope();
    Json cfg = {{"method", "POST"}, {"url", server.url()}, {"headers", Json::array()}, {"data", base64(R"({"model":"m"})")},
                {"maxBodyBytes", 64u << 20}};
    if (c.generation) {
      cfg["answerTimeout"] = kGenerationWindowMs;
      cfg["totalTimeout"] = 360'000;
    } else {
      cfg["totalTimeout"] = 120'000;
    }
    std::uint64_t rid = service.fetch(Json{{"clientConfig", cfg}});
    std::promise<Outcome> head;
    service.send(rid, resolver_into(head));
    Outcome h = await(head, scaled_time(std::max(c.answer_after_ms, kGenerationWindowMs)) + 5s);
    if (c.read) {
      ASSERT_TRUE(h.ok) << h.value.dump();
      EXPECT_EQ(h.value["status"], 200);
      EXPECT_EQ(read_all(service, rid), body);
    } else {
      EXPECT_FALSE(h.ok);
      EXPECT_EQ(h.value, Json(HttpService::no_answer_text(scaled(kPlainWindowMs))));
    }
  });
}

// Once the answer moves, the stall rule runs: an answer that stops (after its head, or within its
// body) or trickles below the rule's rate ends at the rule's window with its text, a generation's
// too (its answer window is far longer); one that keeps moving above the rate outlasts the window.
TEST(E2E_HttpService, AnAnswerThatStopsMovingIsCutByTheStallRule) {
  EnvVar scale(kTestTimeScaleHook, kScaleText);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  const auto tenth = scaled_time(kStallMs / 10);
  std::vector<Step> trickle = {{0ms, head}};  // 10 bytes a tenth of the window: far below 1024 a second
  for (int i = 0; i < 40; ++i) trickle.push_back({tenth, std::string(10, 't')});
  std::vector<Step> moving = {{0ms, head}};  // 4 KiB a tenth of the window, for one and a half windows
  std::string moved;
  for (int i = 0; i < 15; ++i) {
    moving.push_back({tenth, std::string(4096, static_cast<char>('a' + i))});
    moved += moving.back().bytes;
  }
  moving.push_back({0ms, std::string(100'000 - moved.size(), 'z')});
  moved += moving.back().bytes;
  struct Case {
    const char* what;
    bool generation;
    std::vector<Step> steps;
    bool read;
  };
  const std::vector<Case> cases = {
      {"plain: the head, then nothing", false, {{0ms, head}}, false},
      {"plain: part of the body, then nothing", false, {{0ms, head + "{\"a\":"}}, false},
      {"generation: part of the body, then nothing", true, {{0ms, head + "{\"a\":"}}, false},
      {"generation: a trickle below the rate", true, trickle, false},
      {"plain: moving above the rate for longer than the window", false, moving, true},
  };
  side_by_side(cases, [&](const Case& c) {
    SCOPED_TRACE(c.what);
    PacedServer server(c.steps);
    HttpService service = any_scope();
    Json extra = c.generation ? Json{{"answerTimeout", kGenerationWindowMs}, {"totalTimeout", 360'000}} : Json{{"totalTimeout", 120'000}};
    Json cfg = {{"method", "GET"}, {"url", server.url()}, {"headers", Json::array()}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    std::uint64_t rid = service.fetch(Json{{"clientConfig", cfg}});
    std::promise<Outcome> h;
    const auto began = std::chrono::steady_clock::now();
    service.send(rid, resolver_into(h));
    // The head is handed over with the first byte of the body: a head alone fails the send.
    const auto bound = scaled_time(kStallMs) * 2 + 5s;
    Outcome head = await(h, bound);
    std::string got = head.ok ? read_all(service, rid, bound) : failed(head.value.get<std::string>());
    if (c.read) {
      EXPECT_EQ(got, moved);
      EXPECT_GT(std::chrono::steady_clock::now() - began, scaled_time(kStallMs));
    } else {
      EXPECT_EQ(got, failed(stall_text_ms(scaled(kStallMs))));
      EXPECT_GE(std::chrono::steady_clock::now() - began, scaled_time(kStallMs) - 50ms);
    }
  });
}

// The size bound holds an answer of exactly the bound whole, whether its end is told by its length,
// by chunks or by the close of the connection, and fails one byte more.
TEST(E2E_HttpService, AnAnswerOfExactlyItsSizeBoundIsReadWholeAndOneByteMoreFails) {
  EnvVar scale(kTestTimeScaleHook, std::nullopt);
  const std::size_t bound = 1u << 20;
  struct Case {
    const char* framing;
    std::size_t size;
  };
  std::vector<Case> cases;
  for (const char* framing : {"Content-Length", "chunked", "close"}) {
    for (std::size_t size : {bound, bound + 1}) cases.push_back({framing, size});
  }
  side_by_side(cases, [&](const Case& c) {
    SCOPED_TRACE(fmt::format("{}, {} bytes", c.framing, c.size));
    std::string body;
    for (std::size_t i = 0; i < c.size; ++i) body += static_cast<char>('a' + i % 26);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (c.framing == std::string("Content-Length")) {
      answer += fmt::format("Content-Length: {}\r\n\r\n", c.size) + body;
    } else if (c.framing == std::string("chunked")) {
      answer += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t off = 0; off < body.size(); off += 65'536) {
        std::string piece = body.substr(off, 65'536);
        answer += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
      }
      answer += "0\r\n\r\n";
    } else {
      answer += "Connection: close\r\n\r\n" + body;
    }
    PacedServer server({{0ms, answer}}, PacedServer::End::close);
    HttpService service = any_scope();
    std::uint64_t rid = service.fetch(
        Json{{"clientConfig", {{"method", "GET"}, {"url", server.url()}, {"headers", Json::array()}, {"maxBodyBytes", bound}}}});
    std::promise<Outcome> h;
    service.send(rid, resolver_into(h));
    Outcome head = await(h);
    ASSERT_TRUE(head.ok) << head.value.dump();
    std::string got = read_all(service, rid);
    if (c.size <= bound) {
      EXPECT_EQ(got.size(), body.size());
      EXPECT_TRUE(got == body);
    } else {
      EXPECT_EQ(got, failed(HttpService::too_large_text(bound)));
    }
  });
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
    PacedServer server(fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n\r\n{}", head, answer.size(), answer));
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
    const int fd = accept_request(listener_);
    if (fd < 0) return;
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
  EnvVar scale(kTestTimeScaleHook, std::nullopt);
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
  EnvVar scale(kTestTimeScaleHook, kScaleText);
  // Faster than the stall rule asks, never ending: 30 s of total time as it runs here.
  EndlessServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"a\":\"",
                       std::string(2048, 'x'), 100ms);
  HttpService service = any_scope();
  auto began = std::chrono::steady_clock::now();
  std::uint64_t rid = start_with(service, server.url(), {{"totalTimeout", 30'000}, {"maxBodyBytes", 64u << 20}});
  std::promise<Outcome> head;
  service.send(rid, resolver_into(head));
  ASSERT_TRUE(await(head).ok);
  EXPECT_EQ(read_all(service, rid, scaled_time(30'000) * 2 + 5s), failed(HttpService::total_time_text(scaled(30'000))));
  EXPECT_GE(std::chrono::steady_clock::now() - began, scaled_time(30'000) - 50ms);
  EXPECT_TRUE(wait_until([&] { return server.client_left(); }));
  EXPECT_EQ(HttpService::total_time_text(120'000), "服务器回复超时：120 秒内没有传完");
}

TEST(E2E_HttpService, ACancelledTransferClosesItsConnection) {
  EnvVar scale(kTestTimeScaleHook, std::nullopt);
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

// Accepts one connection and reads a request whose body has a Content-Length: slowly (a read of
// `slow_read` bytes, then a short rest; 0: none at all) until `slow_for` has passed since the head
// arrived, then the rest at full speed; then answers 200 with "ok". `took` is how long the body
// took to read.
class SlowReadingServer {
 public:
  SlowReadingServer(std::chrono::milliseconds slow_for, std::size_t slow_read)
      : listener_(listen_loopback()), port_(bound_port(listener_)) {
    thread_ = std::thread([this, slow_for, slow_read] { serve(slow_for, slow_read); });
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
  void serve(std::chrono::milliseconds slow_for, std::size_t slow_read) {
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
      if (slow && slow_read == 0) {
        // Takes nothing; stops once the client has gone.
        pollfd c{fd, POLLRDHUP, 0};
        if (::poll(&c, 1, 20) > 0) break;
        continue;
      }
      ssize_t n = ::read(fd, buf.data(), slow ? slow_read : buf.size());
      if (n <= 0) break;
      body_bytes += static_cast<std::size_t>(n);
      if (slow) std::this_thread::sleep_for(20ms);
    }
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    if (body_bytes == length && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) body_bytes = 0;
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

// While the request's body goes out, the stall rule runs and the answer window waits: the window
// runs from the last byte sent. A large body a server takes in slowly (above the stall rule's
// rate), for longer than the window, and then answers, gets its answer; one the server stops
// taking ends at the stall rule's window with its text.
TEST(E2E_HttpService, ARequestBodyGoingOutIsUnderTheStallRuleNotTheAnswerWindow) {
  EnvVar scale(kTestTimeScaleHook, kScaleText);
  const long window = scaled(kPlainWindowMs), stall = scaled(kStallMs);
  // Far more than the socket buffers between the two ends hold, so the client is still sending
  // while the server reads slowly.
  const std::string body(24u << 20, 'b');
  const std::string data = base64(body);
  struct Case {
    const char* what;
    std::chrono::milliseconds slow_for;
    std::size_t slow_read;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"taken slowly for two and a half windows, then answered", std::chrono::milliseconds(window * 5 / 2), 16 * 1024, true},
      {"not taken at all", std::chrono::milliseconds(stall * 3), 0, false},
  };
  side_by_side(cases, [&](const Case& c) {
    SCOPED_TRACE(c.what);
    SlowReadingServer server(c.slow_for, c.slow_read);
    HttpService service = any_scope();
    std::uint64_t rid = start(service, server.url(), "POST", data.c_str());
    std::promise<Outcome> head;
    const auto began = std::chrono::steady_clock::now();
    service.send(rid, resolver_into(head));
    Outcome h = await(head, c.slow_for + 10s);
    if (c.answered) {
      ASSERT_TRUE(h.ok) << h.value.dump();
      EXPECT_EQ(h.value["status"], 200);
      EXPECT_EQ(read_all(service, rid), "ok");
      EXPECT_EQ(server.body_bytes.load(), body.size());
      // What makes the case: the upload itself outlasted the window.
      EXPECT_GT(server.took_ms.load(), window * 2);
    } else {
      EXPECT_FALSE(h.ok);
      EXPECT_EQ(h.value, Json(stall_text_ms(stall)));
      EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(stall - 50));
    }
  });
}

// A header line past the client's limit fails the request as a head too large, not as the
// client's "out of memory".
TEST(E2E_HttpService, AnAnswerHeadTooLargeIsSaidSo) {
  EnvVar scale(kTestTimeScaleHook, std::nullopt);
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
