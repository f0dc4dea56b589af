// The interface's fetch against loopback servers that misbehave: one that takes the request and
// never answers, one whose body stops half-way, one that answers late but in time.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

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

// Sends request `rid` and answers its head (or failure).
Outcome send_once(HttpService& service, std::uint64_t rid) {
  std::promise<Outcome> p;
  service.send(rid, resolver_into(p));
  return await(p);
}

// One read of the body of request `rid` through the resolver.
Outcome read_once(HttpService& service, std::uint64_t rid) {
  std::promise<Outcome> p;
  service.read_body(rid, resolver_into(p));
  return await(p);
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
  Outcome h = send_once(service, rid);
  ASSERT_TRUE(h.ok) << h.value.dump();
  EXPECT_EQ(h.value["status"], 200);
  Outcome b = read_once(service, rid);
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
  Outcome h = send_once(service, rid);
  ASSERT_TRUE(h.ok) << h.value.dump();
  // Reads until the failure: the first part of the body may come first.
  for (int i = 0; i < 5; ++i) {
    Outcome b = read_once(service, rid);
    if (!b.ok) {
      EXPECT_EQ(b.value, Json(stall_text(1)));
      return;
    }
    ASSERT_FALSE(b.value["done"].get<bool>()) << "the cut body must not end as complete";
  }
  FAIL() << "the stalled body never failed";
}

// Reads a streamed body to its end in small reads, waiting for each wake-up of the reader:
// answers the bytes and the failure's text ("" when the body ended).
std::pair<std::string, std::string> read_stream(HttpService::BodyReader& reader) {
  std::mutex m;
  std::condition_variable cv;
  bool woke = false;
  reader.on_ready([&] {
    std::lock_guard lock(m);
    woke = true;
    cv.notify_all();
  });
  std::string bytes;
  std::string failure;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lock(m);
      woke = false;
    }
    char buf[3];  // a piece that arrived is taken in several reads
    std::size_t n = 0;
    auto state = reader.read(buf, sizeof buf, n, failure);
    if (state == HttpService::BodyReader::State::Bytes) {
      bytes.append(buf, n);
      continue;
    }
    if (state != HttpService::BodyReader::State::Wait) break;
    std::unique_lock lock(m);
    if (!cv.wait_until(lock, deadline, [&] { return woke; })) {
      failure = "no news within 30 s";
      break;
    }
  }
  reader.on_ready(nullptr);
  return {bytes, failure};
}

TEST(E2E_HttpService, ABodyClaimedByItsTokenStreamsToItsEndOnce) {
  SilentServer server("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world");
  HttpService service = any_scope();
  std::uint64_t rid = start(service, server.url());
  EXPECT_EQ(service.claim_body(rid, "0123456789abcdef0123456789abcdef"), nullptr) << "before the head";
  Outcome h = send_once(service, rid);
  ASSERT_TRUE(h.ok) << h.value.dump();
  std::string token = h.value["bodyToken"].get<std::string>();
  ASSERT_EQ(token.size(), 32u);
  std::string wrong = token;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  for (const std::string& bad : {wrong, token.substr(0, 31), std::string(), token + "0"}) {
    EXPECT_EQ(service.claim_body(rid, bad), nullptr) << bad;
  }
  EXPECT_EQ(service.claim_body(rid + 1, token), nullptr) << "another request";

  auto reader = service.claim_body(rid, token);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(service.claim_body(rid, token), nullptr) << "a body is claimed once";
  Outcome meanwhile = read_once(service, rid);
  EXPECT_FALSE(meanwhile.ok);
  EXPECT_EQ(meanwhile.value, Json("the body is being read as a stream"));

  auto [bytes, failure] = read_stream(*reader);
  EXPECT_EQ(bytes, "hello world");
  EXPECT_EQ(failure, "");
  reader.reset();
  // Read to its end, the request is done with.
  Outcome after = read_once(service, rid);
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.value, Json("invalid resource id"));
}

TEST(E2E_HttpService, AStreamedBodyThatStopsFailsAndLeavesItsTextForOneRead) {
  EnvVar timeout(HttpService::kTestAnswerTimeoutHook, "300");
  EnvVar stall(kTestStallSecondsHook, "1");
  SilentServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
  HttpService service = any_scope();
  std::uint64_t rid = start(service, server.url());
  Outcome h = send_once(service, rid);
  ASSERT_TRUE(h.ok) << h.value.dump();
  auto reader = service.claim_body(rid, h.value["bodyToken"].get<std::string>());
  ASSERT_NE(reader, nullptr);
  auto [bytes, failure] = read_stream(*reader);
  EXPECT_EQ(bytes, "{\"a\":");
  EXPECT_EQ(failure, stall_text(1));
  reader.reset();
  // The page that streamed it asks the shell for the failure's text, once.
  Outcome told = read_once(service, rid);
  EXPECT_FALSE(told.ok);
  EXPECT_EQ(told.value, Json(stall_text(1)));
  EXPECT_EQ(read_once(service, rid).value, Json("invalid resource id"));
}

TEST(E2E_HttpService, ABodyDroppedBeforeItsEndStopsTheTransfer) {
  // The answer promises far more than it sends; the reader goes after the first bytes.
  SilentServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst");
  HttpService service = any_scope();
  std::uint64_t rid = start(service, server.url());
  Outcome h = send_once(service, rid);
  ASSERT_TRUE(h.ok) << h.value.dump();
  auto reader = service.claim_body(rid, h.value["bodyToken"].get<std::string>());
  ASSERT_NE(reader, nullptr);
  reader.reset();
  EXPECT_EQ(read_once(service, rid).value, Json("invalid resource id"));
  // The server's connection ends with the client's going (its destructor joins on that).
}

}  // namespace
}  // namespace qv
