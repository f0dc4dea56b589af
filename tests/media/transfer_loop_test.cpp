// Transfers on the transfer loop: slow ones hold up no other command, upload answers are decoded as
// they arrive and bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_test_util.hpp"
#include "test_app.hpp"
#include "transfer_support.hpp"

namespace qv {
namespace {

using test::FakeHttp;
using test::pattern;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// GET or POST of one of the fake server's own endpoints.
std::string control(const FakeHttp& server, const std::string& path, bool post = false) {
  std::string body;
  CurlHandle c = make_curl();
  std::string u = server.url(path);
  curl_easy_setopt(c.get(), CURLOPT_URL, u.c_str());
  if (post) curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c.get()) != CURLE_OK) throw std::runtime_error("the fake server does not answer " + path);
  return body;
}

int held(const FakeHttp& server) { return Json::parse(control(server, "/_held"))["held"].get<int>(); }

// Answers of commands dispatched without waiting.
struct Pending {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Answer> answers;

  void dispatch(const std::string& cmd, Json args) {
    static TestApp app;
    Invocation inv;
    inv.cmd = cmd;
    inv.args = std::move(args);
    inv.app = &app;
    inv.resolver = std::make_shared<Resolver>([this](bool ok, Json value) {
      std::lock_guard lock(m);
      answers.push_back(Answer{true, ok, std::move(value)});
      cv.notify_all();
    });
    ASSERT_TRUE(dispatch_command(std::move(inv)));
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return answers.size();
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answers.size() >= n; });
  }
  // False when fewer than n answers came within `limit` (a bound for a hung run, not a timing).
  bool wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return answers.size() >= n; });
  }
};

// Many more slow downloads than a machine has cores, each moving above the stall rate and none
// able to end before the server lets it: meanwhile a small download, a put and an upload still
// answer, and the slow ones are still unfinished when they do.
TEST(Transfer, SlowTransfersHoldUpNoOtherCommand) {
  FakeHttp server;
  TempDir tmp;
  constexpr int kSlow = 40;
  constexpr std::size_t kSize = 1 << 20;
  Pending slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.dispatch("download_file", {{"url", server.url("/hold/" + std::to_string(kSize) + "?piece=2048&ms=200")},
                                    {"token", ""},
                                    {"dest", (tmp / ("slow" + std::to_string(i) + ".bin")).string()}});
  }
  // Every slow download has reached the server (bounded: the fake server started once).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (held(server) < kSlow) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "only " << held(server) << " slow downloads arrived";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  write_file(tmp / "up.txt", "hello");
  Pending quick;
  quick.dispatch("download_file", {{"url", server.url("/bytes/9")}, {"token", ""}, {"dest", (tmp / "small.bin").string()}});
  quick.dispatch("put_file", {{"url", server.url("/sink?body=put")}, {"filePath", (tmp / "up.txt").string()}});
  quick.dispatch("upload_file",
                 {{"url", server.url("/sink?body=form")}, {"token", "t"}, {"filePath", (tmp / "up.txt").string()}});
  const bool answered = quick.wait_for(3, std::chrono::seconds(120));
  const int still_held = held(server);
  const std::size_t slow_answers = slow.count();
  if (!answered) control(server, "/_release", true);  // let a failing run end
  ASSERT_TRUE(answered) << "the quick commands waited for the slow ones";
  for (const Answer& a : quick.answers) ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(test::read_file(tmp / "small.bin"), pattern(9));
  std::vector<Json> bodies;
  for (const Answer& a : quick.answers) bodies.push_back(a.value.is_object() ? a.value["body"] : a.value);
  EXPECT_TRUE(std::is_permutation(bodies.begin(), bodies.end(), std::vector<Json>{9, "put", "form"}.begin()));
  // The slow ones were provably running all along.
  EXPECT_EQ(still_held, kSlow);
  EXPECT_EQ(slow_answers, 0u);

  control(server, "/_release", true);
  slow.wait_for(kSlow);
  for (const Answer& a : slow.answers) {
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, kSize);
  }
  for (int i = 0; i < kSlow; ++i) EXPECT_EQ(test::read_file(tmp / ("slow" + std::to_string(i) + ".bin")), pattern(kSize));
}

// An upload's answer may carry at most 64 MiB; more, declared or not, ends the upload with a clear
// failure instead of filling the memory.
TEST(Transfer, UploadAnswersAreBounded) {
  FakeHttp server;
  TempDir tmp;
  write_file(tmp / "up.txt", "hello");
  const std::string file = (tmp / "up.txt").string();
  const std::string too_large = "上传失败：服务器返回的内容超过 64 MiB";
  constexpr std::uint64_t kLimit = 64ull << 20;
  struct Case {
    std::string cmd;
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"put_file", "/big/" + std::to_string(kLimit) + "?ctype=text/plain;%20charset=iso-8859-1", true},
      {"put_file", "/big/" + std::to_string(kLimit + 1), false},
      {"put_file", "/big/" + std::to_string(4 * kLimit) + "?nolen=1", false},
      {"upload_file", "/big/" + std::to_string(kLimit + 1) + "?nolen=1", false},
      {"upload_file", "/big/" + std::to_string(4 * kLimit), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.path);
    Json args = {{"url", server.url(c.path)}, {"filePath", file}};
    if (c.cmd == "upload_file") args["token"] = "";
    Answer a = call(c.cmd, args);
    ASSERT_EQ(a.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(a.value["status"], 200);
      const std::string& body = a.value["body"].get_ref<const std::string&>();
      EXPECT_EQ(body.size(), kLimit);
      EXPECT_EQ(body.find_first_not_of('a'), std::string::npos);
    } else {
      EXPECT_EQ(a.value, too_large);
    }
  }
}

// A body decoded piece by piece, however it is cut, reads exactly as the whole body decoded at once.
TEST(Transfer, BodiesDecodeTheSameInPieces) {
  struct Case {
    const char* content_type;
    std::string body;
  };
  const Case cases[] = {
      {"text/plain", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z"},                // 2-, 3- and 4-byte UTF-8
      {"text/plain; charset=utf-8", "\xE4\xB8\xADx\xE4\xB8\xF0\x9F\x98\xC3"},  // cut short mid-body and at the end
      {"text/plain", "\xC0\xAF\xED\xA0\x80\xF5\x80\xE0\x80\xFF"},             // never valid
      {"text/plain; charset=iso-8859-1", "caf\xE9 \x80\x9F\xFF"},
      {"text/plain; charset=gbk", "\xD6\xD0\xCE\xC4x\xD6\xFFy\xD6"},          // two-byte, a bad one, cut at the end
      {"text/plain; charset=shift_jis", "\x93\xFA\x96\x7B\x8C\xEA"},
      {"text/plain; charset=utf-16le", std::string("a\0\x3D\xD8\x00\xDE\x2D\x4E" "b", 9)},  // surrogate pair, odd end
      {"text/plain; charset=iso-2022-jp", "\x1B$B$3$s\x1B(Bhi"},           // shift states
      {"text/plain; charset=no-such-charset", "ok \xE4\xB8\xAD \xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    const std::string whole = decode_body(c.body, c.content_type);
    // Cut at every point, and fed a byte at a time.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      BodyDecoder d(c.content_type);
      d.feed(std::string_view(c.body).substr(0, cut));
      d.feed(std::string_view(c.body).substr(cut));
      EXPECT_EQ(d.finish(), whole) << "cut at " << cut;
    }
    BodyDecoder bytes(c.content_type);
    for (char ch : c.body) bytes.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.finish(), whole);
  }
  // The whole-body form itself is unchanged: replacement per maximal subpart, windows-1252 for latin-1.
  EXPECT_EQ(decode_body("\xE4\xB8x", "text/plain"), "\xEF\xBF\xBDx");
  EXPECT_EQ(decode_body("\x80", "text/plain; charset=iso-8859-1"), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace qv
