// The media route over real loopback connections: byte ranges, HEAD, keep-alive, and what it refuses
// (another token, paths outside the scope, FIFOs, folders) without waiting on any of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "asset_range.hpp"
#include "base/process.hpp"
#include "media_route.hpp"
#include "temp_dir.hpp"

namespace qv {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;

// Two refusal cases depend on this value: one changes only its last character, the other sends
// just its first 16. Change them together.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A header the answer lacks comes out as an empty string, which is how the tests check that one is
// absent.
struct Reply {
  unsigned status = 0;
  std::string body;
  std::string content_type, content_range, content_length, accept_ranges;
};

// One blocking connection for the object's lifetime, so repeated calls to get() exercise
// keep-alive. io_ must be declared before socket_, which is built on it. buffer_ lives as long as
// the connection because a read may take in bytes past the current answer.
class Client {
 public:
  // Throws boost::system::system_error when nothing listens on the port; StopEndsServing relies on
  // that.
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  }
  Reply get(const std::string& target, const std::string& range = {}, http::verb verb = http::verb::get) {
    http::request<http::empty_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!range.empty()) req.set(http::field::range, range);
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    // An answer to HEAD may announce a Content-Length but carries no body. Without the skip, the
    // parser would wait for bytes that never arrive.
    if (verb == http::verb::head) parser.skip(true);
    http::read(socket_, buffer_, parser);
    auto& res = parser.get();
    auto field = [&](http::field f) { return std::string(res[f]); };
    return Reply{res.result_int(), res.body(), field(http::field::content_type), field(http::field::content_range),
                 field(http::field::content_length), field(http::field::accept_ranges)};
  }
  // Client and route share one process, so the descriptor test needs this number to tell the
  // client's end from the route's.
  int native_handle() { return socket_.native_handle(); }

 private:
  net::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Escapes every byte outside the unreserved set, slashes included, so a whole path becomes one
// segment: "/a b" gives "%2Fa%20b". Taking bytes as unsigned char keeps std::isalnum defined for
// UTF-8 and makes %02X print exactly two digits.
std::string encoded(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class E2E_MediaRoute : public ::testing::Test {
 protected:
  // The i / 251 term keeps the content from repeating every 256 bytes, so a range served from an
  // offset wrong by 256 doesn't match. The files are written before the route starts, and
  // outside.mp4 lies next to the permitted folder, not in it.
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "inside");
    // Larger than one read chunk, so a whole answer takes several writes.
    for (size_t i = 0; i < 700000; ++i) bytes_ += static_cast<char>((i * 7 + i / 251) & 0xff);
    // The space and the non-ASCII letters mean that each request for this clip also tests the
    // decoding of escapes.
    clip_ = (dir_ / "inside" / "片段 1.mp4").string();
    std::ofstream(clip_, std::ios::binary) << bytes_;
    std::ofstream(dir_ / "outside.mp4") << "not for pages";
    route_ = std::make_unique<MediaRoute>((dir_ / "inside").string() + "/*", kToken);
    route_->start();
  }
  // Destroying the route here, not with the fixture's members, lets a derived fixture clean up
  // after the route is gone.
  void TearDown() override { route_.reset(); }
  std::string target(const std::string& path, const std::string& token = kToken) {
    return "/" + token + "/" + encoded(path);
  }

  // Declared first and so destroyed last, after route_.
  TempDir tmp_;
  fs::path dir_;
  std::string bytes_, clip_;
  std::unique_ptr<MediaRoute> route_;
};

TEST_F(E2E_MediaRoute, ServesByteRangesOverOneConnection) {
  EXPECT_EQ(route_->base(), "http://127.0.0.1:" + std::to_string(route_->port()) + "/" + kToken + "/");
  const std::string size = std::to_string(bytes_.size());
  // start and length select the expected body from bytes_. With 700000 bytes the last offset is
  // 699999: "bytes=-100" starts at 700000 - 100 = 699900, an end of 800000 is clamped to 699999,
  // and a start of 700000 is already past the end, hence 416 with an empty body.
  struct Case {
    std::string range;
    unsigned status;
    size_t start, length;
    std::string content_range;
  } cases[] = {
      {"", 200, 0, bytes_.size(), ""},
      {"bytes=0-", 206, 0, bytes_.size(), "bytes 0-699999/" + size},
      {"bytes=-100", 206, 699900, 100, "bytes 699900-699999/" + size},
      {"bytes=300000-300009", 206, 300000, 10, "bytes 300000-300009/" + size},
      {"bytes=699990-800000", 206, 699990, 10, "bytes 699990-699999/" + size},
      {"bytes=700000-", 416, 0, 0, "bytes */" + size},
      {"bytes=5-2", 416, 0, 0, "bytes */" + size},
      {"items=0-1", 416, 0, 0, "bytes */" + size},
  };
  Client client(route_->port());  // kept alive across the requests
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = client.get(target(clip_), c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.accept_ranges, "bytes");
    EXPECT_EQ(r.content_range, c.content_range);
    EXPECT_EQ(r.body, bytes_.substr(c.start, c.length));
    if (c.status != 416) {
      EXPECT_EQ(r.content_type, "video/mp4");
    }
  }
  Reply head = client.get(target(clip_), "", http::verb::head);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.content_length, size);
  EXPECT_EQ(head.content_type, "video/mp4");
  EXPECT_EQ(head.body, "");
  // Sent on the same connection as the HEAD before it, so stray body bytes after that answer would
  // spoil this one.
  Reply head_range = client.get(target(clip_), "bytes=-5", http::verb::head);
  EXPECT_EQ(head_range.status, 206u);
  EXPECT_EQ(head_range.content_length, "5");
}

TEST_F(E2E_MediaRoute, RefusesWithoutTheTokenOrOutsideTheRules) {
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the request.
  ASSERT_EQ(::mkfifo((dir_ / "inside" / "pipe.mp4").c_str(), 0600), 0);
  fs::create_directories(dir_ / "inside" / "folder.mp4");
  const std::string inside = (dir_ / "inside").string();
  // The expected status shows which check decides: 404 for a wrong or missing token, 403 for a
  // path that breaks the rules, and 404 again for a permitted path that isn't a regular file.
  struct Case {
    std::string what, target;
    unsigned status;
  } cases[] = {
      {"another token", target(clip_, "0123456789abcdef0123456789abcdee"), 404},
      {"a token prefix", target(clip_, "0123456789abcdef"), 404},
      {"no token", "/" + encoded(clip_), 404},
      {"the bare token", std::string("/") + kToken, 404},
      {"outside the scope", target((dir_ / "outside.mp4").string()), 403},
      {"dot-dot out of the scope", target(inside + "/../outside.mp4"), 403},
      {"a relative path", target("inside/x.mp4"), 403},
      {"an encoded NUL", "/" + std::string(kToken) + "/" + encoded(inside) + "%2Fa.mp4%00.png", 403},
      {"a broken escape", "/" + std::string(kToken) + "/" + encoded(clip_) + "%Z1", 403},
      {"a FIFO", target(inside + "/pipe.mp4"), 404},
      {"a folder", target(inside + "/folder.mp4"), 404},
      {"a missing file", target(inside + "/gone.mp4"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, so no result depends on what an earlier refusal did to the
    // connection.
    Client client(route_->port());
    Reply r = client.get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.content_type, "");
  }
  Client client(route_->port());
  EXPECT_EQ(client.get(target(clip_), "", http::verb::post).status, 405u);
  // With a wrong token even a POST gets 404 rather than 405, so the token takes precedence over
  // the method.
  EXPECT_EQ(client.get(target(clip_, "wrong"), "", http::verb::post).status, 404u);
}

TEST_F(E2E_MediaRoute, ConcurrentSeeksAllComplete) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread touches only its own element, so no lock is
  // needed. The totals are read after the joins.
  std::vector<int> ok(16, 0);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      Client client(route_->port());
      for (int i = 0; i < 5; ++i) {
        // Stays between 0 and 689000, so each range is valid and leaves at least 11000 bytes. For
        // t = 15, i = 4: (555 + 404) % 690 = 269, so it starts at 269000.
        size_t start = static_cast<size_t>((t * 37 + i * 101) % 690) * 1000;
        Reply r = client.get(target(clip_), "bytes=" + std::to_string(start) + "-");
        if (r.status == 206 && r.body == bytes_.substr(start)) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(ok[t], 5) << "client " << t;
}

TEST_F(E2E_MediaRoute, StopEndsServing) {
  const std::uint16_t port = route_->port();
  route_->stop();
  EXPECT_EQ(route_->base(), "");
  EXPECT_THROW(Client{port}, boost::system::system_error);
  // A second stop must be harmless, and TearDown then destroys a route that is already stopped.
  route_->stop();
}

// The route with an inheritable descriptor on fd 3, the first one a child must not get. Which
// descriptors the test process holds otherwise depends on how it was started (under ctest, fd 3 is
// ctest's own log; run alone, it is free), so the test puts one there itself before the route
// opens its own, and puts back what was there afterwards.
class E2E_MediaRouteBesideFd3 : public E2E_MediaRoute {
 protected:
  void SetUp() override {
    saved_flags_ = ::fcntl(3, F_GETFD);
    // The copy goes to 10 or above, out of the way of the low numbers, and is close-on-exec so
    // that the child doesn't inherit it. If fd 3 was closed, saved_ stays -1 and TearDown just
    // closes 3.
    if (saved_flags_ >= 0) saved_ = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
    const int f = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: inheritable
    if (f != 3) {
      ::dup2(f, 3);  // the copy on 3 is inheritable whatever f was
      ::close(f);
    }
    E2E_MediaRoute::SetUp();
  }
  void TearDown() override {
    // The route goes first, while fd 3 is still occupied. dup3 then restores the old descriptor
    // along with its close-on-exec flag, which a duplicate doesn't take over by itself.
    E2E_MediaRoute::TearDown();
    if (saved_ >= 0) {
      ::dup3(saved_, 3, (saved_flags_ & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0);
      ::close(saved_);
    } else {
      ::close(3);
    }
  }
  int saved_ = -1;
  int saved_flags_ = -1;
};

// The route's listening socket and the connections it accepts are close-on-exec, and a child of
// ours holds only its standard streams, even beside descriptors someone left inheritable (on fd 3
// and above).
TEST_F(E2E_MediaRouteBesideFd3, ChildrenHoldOnlyTheirStandardStreams) {
  // 0 means open without FD_CLOEXEC; a closed descriptor would give -1.
  ASSERT_EQ(::fcntl(3, F_GETFD), 0) << "fd 3 is not an inheritable descriptor";
  ASSERT_EQ(fs::read_symlink("/proc/self/fd/3").string(), "/dev/null");
  Client client(route_->port());
  // A completed request proves the accept has happened, so the accepted socket is there for the
  // scan below.
  ASSERT_EQ(client.get(target(clip_), "bytes=0-9").status, 206u);  // a connection is accepted and kept
  const int inheritable_file = ::open("/dev/null", O_RDONLY);
  const int inheritable_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inheritable_file, 3);
  ASSERT_GE(inheritable_socket, 3);

  int route_sockets = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    std::error_code ec;
    const std::string link = fs::read_symlink(e.path(), ec).string();
    // Leaves out the two sockets this test opened itself; any other socket in the process is held
    // to the close-on-exec rule.
    if (ec || !link.starts_with("socket:") || fd == inheritable_socket || fd == client.native_handle()) continue;
    ++route_sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd << " is inherited by children";
  }
  // Also keeps the loop from passing because it found no sockets at all.
  EXPECT_GE(route_sockets, 2);  // the listener and the accepted connection

  ProcessResult r = run_process({"ls", "-l", "/proc/self/fd"});
  ASSERT_TRUE(r.success()) << r.err;
  std::vector<std::string> held;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // A listing line ends like "3 -> /dev/null": the number follows the last space before the
    // arrow, the target starts four characters after it. The "total" line has no arrow and is
    // skipped.
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string before = line.substr(0, arrow);
    std::string fd = before.substr(before.rfind(' ') + 1);
    std::string what = line.substr(arrow + 4);
    // Besides 0, 1 and 2, only the folder ls itself is reading.
    if (fd == "0" || fd == "1" || fd == "2" || what.starts_with("/proc/")) continue;
    held.push_back(fd + " -> " + what);
  }
  EXPECT_EQ(held, std::vector<std::string>{}) << r.out;
  ::close(inheritable_file);
  ::close(inheritable_socket);
}

// Even "**" demands a non-empty absolute path without NUL. Dots count only as a whole segment, so
// "..y.mp4" passes while "/media/./a.mp4" is refused. The explicit length 4 keeps the NUL in the
// string, which would otherwise end at "/a".
TEST(E2E_LocalPath, ScopeRules) {
  EXPECT_TRUE(local_path_allowed("**", "/home/u/a b.mp4"));
  EXPECT_TRUE(local_path_allowed("/media/*", "/media/x/..y.mp4"));
  EXPECT_FALSE(local_path_allowed("**", "relative.mp4"));
  EXPECT_FALSE(local_path_allowed("**", ""));
  EXPECT_FALSE(local_path_allowed("**", std::string("/a\0b", 4)));
  EXPECT_FALSE(local_path_allowed("/media/*", "/media/../etc/passwd"));
  EXPECT_FALSE(local_path_allowed("/media/*", "/media/./a.mp4"));
  EXPECT_FALSE(local_path_allowed("/media/*", "/media/x/.."));
  EXPECT_FALSE(local_path_allowed("/media/*", "/home/a.mp4"));
}

}  // namespace
}  // namespace qv
