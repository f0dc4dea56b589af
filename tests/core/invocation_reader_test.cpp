#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"

namespace qv {
namespace {

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The invocation reader gives the tree the plain parser gives, except that byte arrays among the
// members of the top-level "args" object come as binary values; expanded, the trees are equal.
TEST(InvocationReader, AgreesWithThePlainParserOnceBytesAreExpanded) {
  struct Case {
    std::string text;
    std::vector<std::string> binary_args;  // members of "args" read straight into bytes
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"save_bytes_as","args":{"dest":"/x","data":[137,80,78,71,0,255]}})", {"data"}},
      {R"({"args":{"data":[0],"empty":[],"list":["a","b"],"n":7}})", {"data"}},
      {R"({"args":{"data":[-0,3]}})", {"data"}},
      {R"({"args":{"data":[ 1 , 2 ] , "more":[3]}, "tail":[4]})", {"data", "more"}},
      // Not bytes after all: the bytes read so far stay in order ahead of the rest.
      {R"({"args":{"data":[0,1,255,256,3]}})", {}},
      {R"({"args":{"data":[1,-1]}})", {}},
      {R"({"args":{"data":[1,2.5]}})", {}},
      {R"({"args":{"data":[1,1e2]}})", {}},
      {R"({"args":{"data":[1,"x",3]}})", {}},
      {R"({"args":{"data":[1,null,true,false]}})", {}},
      {R"({"args":{"data":[1,[2,[3]],4]}})", {}},
      {R"({"args":{"data":[1,{"a":[2]}],"b":[5]}})", {"b"}},
      {R"({"args":{"data":[18446744073709551615]}})", {}},
      // Only members of the top-level "args" object.
      {R"({"data":[1,2],"args":{}})", {}},
      {R"({"args":{"inner":{"data":[1,2]}}})", {}},
      {R"({"args":[[1,2]]})", {}},
      {R"([{"args":{"data":[1]}}])", {}},
      {R"({"x":{"args":{"data":[1]}}})", {}},
      // Repeated keys: the last one counts, as with the plain parser.
      {R"({"args":{"data":[1]},"args":{"other":[2]}})", {"other"}},
      {R"({"args":{"data":[1],"data":"s"}})", {}},
      {R"({"args":{"data":"s","data":[9]}})", {"data"}},
      // Malformed, or nested deeper than the limit (root object 1, args 2, then the arrays).
      {R"({"args":{"data":[1,2}})", {}},
      {R"({"args":{"data":[1,2]}} x)", {}},
      {R"({"args":{"data":[1,2,]}})", {}},
      {"", {}},
      {R"({"args":{"data":[1],"x":)" + nested_arrays(kMaxJsonDepth - 2) + "}}", {"data"}},
      {R"({"args":{"data":[1],"x":)" + nested_arrays(kMaxJsonDepth - 1) + "}}", {}},
      {R"({"args":{"data":[1,)" + nested_arrays(kMaxJsonDepth - 3) + "]}}", {}},
      {R"({"args":{"data":[1,)" + nested_arrays(kMaxJsonDepth - 2) + "]}}", {}},
      {R"({"id":)" + nested_arrays(kMaxJsonDepth + 1) + R"(,"args":{"data":[1]}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    Json plain = parse_json(c.text);
    Json read = parse_invocation(c.text);
    ASSERT_EQ(read.is_discarded(), plain.is_discarded());
    if (plain.is_discarded()) continue;
    std::vector<std::string> binary;
    if (read.is_object() && read.contains("args") && read["args"].is_object()) {
      for (const auto& [key, value] : read["args"].items())
        if (value.is_binary()) binary.push_back(key);
      expand_byte_arrays(read["args"]);
    }
    EXPECT_EQ(binary, c.binary_args);
    EXPECT_EQ(read, plain);
  }
}

TEST(InvocationReader, DepthLimitHoldsAtTheBoundary) {
  // The plain parser's limit, seen through both readers.
  const std::string at_limit = "{\"args\":{\"x\":" + nested_arrays(kMaxJsonDepth - 2) + "}}";
  const std::string over = "{\"args\":{\"x\":" + nested_arrays(kMaxJsonDepth - 1) + "}}";
  EXPECT_FALSE(parse_json(at_limit).is_discarded());
  EXPECT_FALSE(parse_invocation(at_limit).is_discarded());
  EXPECT_TRUE(parse_json(over).is_discarded());
  EXPECT_TRUE(parse_invocation(over).is_discarded());
}

// A handler that leaves errno as its last call set it, as the script engine's thread suspension
// (a signal, then sigsuspend) does.
void set_errno(int) { errno = EINTR; }

TEST(InvocationReader, IntegersStayIntegersWhileSignalsSetErrno) {
  std::string text = R"({"args":{"data":[)";
  std::string plain = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) {
      text += ',';
      plain += ',';
    }
    text += std::to_string(i % 256);
    plain += std::to_string(i * 7 - 50000);
  }
  text += "]}}";
  plain += "]";

  struct sigaction handler {}, old {};
  handler.sa_handler = set_errno;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR2, &handler, &old), 0);
  const pthread_t parser = pthread_self();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      pthread_kill(parser, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
  });
  for (int round = 0; round < 5; ++round) {
    Json call = parse_invocation(text);
    const Json& data = call["args"]["data"];
    ASSERT_TRUE(data.is_binary()) << "round " << round << ": the bytes were read as " << data.type_name();
    ASSERT_EQ(data.get_binary().size(), 100000u);
    EXPECT_EQ(data.get_binary()[300], 300 % 256);
    Json numbers = parse_json(plain);
    ASSERT_EQ(numbers.size(), 100000u);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      ASSERT_TRUE(numbers[i].is_number_integer()) << "round " << round << ", number " << i << " read as " << numbers[i].dump();
      ASSERT_EQ(numbers[i].get<std::int64_t>(), static_cast<std::int64_t>(i) * 7 - 50000);
    }
  }
  stop = true;
  sender.join();
  sigaction(SIGUSR2, &old, nullptr);
}

// A message that cannot be read is answered with why, in Chinese, naming the command when the
// text names it before the fault. Half of a surrogate pair (what a page's own serializer writes
// for an emoji cut in two) is named as such; a whole pair, or the same letters behind an escaped
// backslash, is text like any other.
TEST(InvocationReader, AnUnreadableMessageIsSaidWhy) {
  const std::string lone = "文字中有不成对的 UTF-16 代理项（例如被截成两半的表情符号）";
  struct Case {
    std::string text;
    std::string answer;  // "" = the message reads
  };
  const Case cases[] = {
      {R"({"key":"k","cmd":"app_platform","args":{"x":"\ud800"}})", "命令 app_platform 的参数无法读取：" + lone},
      {R"({"key":"k","cmd":"delete_media","args":{"path":"/m/a\ud83d.mp4"}})", "命令 delete_media 的参数无法读取：" + lone},
      {R"({"key":"k","cmd":"c","args":{"x":"a\udc00"}})", "命令 c 的参数无法读取：" + lone},
      {R"({"key":"k","cmd":"c","args":{"x":"\ud83d\u0041"}})", "命令 c 的参数无法读取：" + lone},
      {R"({"key":"k","cmd":"c","args":{"x":"\ude00\ud83d"}})", "命令 c 的参数无法读取：" + lone},
      {R"({"key":"k","cmd":"c","args":{"\ud800":1}})", "命令 c 的参数无法读取：" + lone},
      {R"({"key":"k","cmd":"c","args":{"data":[1,2],"x":"\udbff"}})", "命令 c 的参数无法读取：" + lone},
      {R"({"key":"k","args":{"x":"\ud800"},"cmd":"late"})", "命令请求无法读取：" + lone},
      {R"({"key":"k","cmd":"c","args":{"x":)" + nested_arrays(kMaxJsonDepth) + "}}",
       fmt::format("命令 c 的参数无法读取：嵌套超过 {} 层", kMaxJsonDepth)},
      {R"([1])", "命令请求无法读取：消息不是命令请求"},
      {R"({"key":"k","cmd":5,"args":{}})", "命令请求无法读取：消息不是命令请求"},
      // Readable: a whole pair, escaped or raw, and an escaped backslash before "ud800".
      {R"({"key":"k","cmd":"c","args":{"x":"\ud83d\ude00"}})", ""},
      {"{\"key\":\"k\",\"cmd\":\"c\",\"args\":{\"x\":\"\xf0\x9f\x98\x80\"}}", ""},
      {R"({"key":"k","cmd":"c","args":{"x":"\\ud800"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    const Json read = parse_invocation(c.text);
    if (c.answer.empty()) {
      EXPECT_FALSE(read.is_discarded());
      continue;
    }
    if (!read.is_discarded()) EXPECT_FALSE(read.is_object() && read.contains("cmd") && read["cmd"].is_string());
    EXPECT_EQ(unreadable_invocation_text(c.text), c.answer);
  }
  // Any other fault: the library's own description follows the command's name.
  const std::string broken = unreadable_invocation_text(R"({"key":"k","cmd":"stat_file","args":{"a":[1,}})");
  EXPECT_TRUE(broken.starts_with("命令 stat_file 的参数无法读取：")) << broken;
  EXPECT_NE(broken.find("syntax error"), std::string::npos) << broken;
}

}  // namespace
}  // namespace qv
