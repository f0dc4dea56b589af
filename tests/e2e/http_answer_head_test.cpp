// The head of an answer as the interface's fetch hands it to the page: the status of an answer
// without body bytes, and header values and reason phrases that are not ASCII.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "http_service.hpp"
#include "paced_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The next outcome of the fetch `rid`: its head, or (with `body`) the next piece of its body.
Outcome ask(HttpService& service, std::uint64_t rid, bool body) {
  std::promise<Outcome> p;
  if (body) {
    service.read_body(rid, resolver_into(p));
  } else {
    service.send(rid, resolver_into(p));
  }
  return await(p);
}

// "成功" in UTF-8 (E6 88 90 E5 8A 9F), each byte as one character U+0000..U+00FF.
const std::string kSuccessAsBytes = "\u00e6\u0088\u0090\u00e5\u008a\u009f";
// "视频" in UTF-8 (E8 A7 86 E9 A2 91), the same way.
const std::string kVideoAsBytes = "\u00e8\u00a7\u0086\u00e9\u00a2\u0091";

TEST(E2E_HttpAnswerHead, EveryAnswerReachesThePageWithItsStatusAndAHeadTheEngineTakes) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    const char* method;
    std::string reply;
    long status;
    std::string status_text;
    Headers headers;  // the head's headers, in order
    std::string body;  // base64 of the whole body
  };
  const Case cases[] = {
      // Answers without body bytes: their own status, never 0.
      {"204", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, "No Content", {}, ""},
      {"205", "POST", "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\n\r\n", 205, "Reset Content",
       {{"Content-Length", "0"}}, ""},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n", 304, "Not Modified", {{"ETag", "\"a\""}}, ""},
      {"empty 200", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "OK", {{"Content-Length", "0"}}, ""},
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, "OK", {{"Content-Length", "5"}}, ""},
      {"no reason phrase", "GET", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, "", {{"Content-Length", "0"}}, ""},
      // Bytes that are not ASCII pass one character per byte; a header the engine would refuse
      // is left out, the rest of the answer stays.
      {"UTF-8 header value and reason",
       "GET",
       "HTTP/1.1 200 成功\r\nx-msg: 成功\r\nContent-Disposition: attachment; filename=\"视频.mp4\"\r\n"
       "Content-Length: 2\r\n\r\nok",
       200,
       kSuccessAsBytes,
       {{"x-msg", kSuccessAsBytes},
        {"Content-Disposition", "attachment; filename=\"" + kVideoAsBytes + ".mp4\""},
        {"Content-Length", "2"}},
       "b2s="},
      {"Latin-1 value", "GET", "HTTP/1.1 200 OK\r\nx-a: caf\xe9\r\nContent-Length: 2\r\n\r\nok", 200, "OK",
       {{"x-a", "caf\u00e9"}, {"Content-Length", "2"}}, "b2s="},
      {"names that are no token", "GET",
       "HTTP/1.1 200 OK\r\n名字: v\r\nx(y): v\r\nx-b: kept\r\nContent-Length: 2\r\n\r\nok", 200, "OK",
       {{"x-b", "kept"}, {"Content-Length", "2"}}, "b2s="},
      {"a reason with a control character", "GET", "HTTP/1.1 200 O\x01K\r\nContent-Length: 2\r\n\r\nok", 200, "",
       {{"Content-Length", "2"}}, "b2s="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedServer server(c.reply, 0ms, PacedServer::End::finish);
    HttpService service([](std::string_view) { return true; });
    const std::uint64_t rid =
        service.fetch(Json{{"clientConfig", {{"method", c.method}, {"url", server.url()}, {"headers", Json::array()}}}});
    Outcome head = ask(service, rid, false);
    ASSERT_TRUE(head.ok) << head.value.dump();
    EXPECT_EQ(head.value["status"], c.status);
    EXPECT_EQ(head.value["statusText"], c.status_text);
    Headers headers;
    for (const Json& pair : head.value["headers"]) headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    EXPECT_EQ(headers, c.headers);
    // The body reads to its end (empty where there is none).
    std::string body;
    for (int reads = 0; reads < 10; ++reads) {
      Outcome piece = ask(service, rid, true);
      ASSERT_TRUE(piece.ok) << piece.value.dump();
      body += piece.value["data"].get<std::string>();
      if (piece.value["done"] == true) break;
    }
    EXPECT_EQ(body, c.body);
  }
}

}  // namespace
}  // namespace qv
