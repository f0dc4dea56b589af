/*
 * Runs the file transfer commands through `call` against a local HTTP server and checks three
 * things: the answer, the files left on disk and the requests the server recorded. Tests look up
 * recorded requests by position, so those that index by case rely on every earlier command having
 * sent exactly the expected number of requests. Folder listings are compared in full, which makes
 * a forgotten temporary file a failure. Error texts are compared literally in most places, so
 * rewording a message means changing it here as well. The last two tests start the separate invoke
 * driver and feed it JSON lines instead of calling commands directly.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/http.hpp"
#include "base/unique_name.hpp"
#include "loopback.hpp"
#include "media_test_util.hpp"
#include "test_app.hpp"

namespace qv {
namespace {

using test::FakeHttp;
using test::pattern;
using test::entries;
using test::header_values;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The answer's value is the number of bytes written on success and the error text on failure;
// tests check `ok` before relying on either.
Answer download(const std::string& url, const std::string& token, const fs::path& dest) {
  return call("download_file", {{"url", url}, {"token", token}, {"dest", dest.string()}});
}

// A loopback port that takes connections (the system completes them) and never says a word.
class SilentPeer {
 public:
  // The address is zero-filled, so the port is 0 and the system picks a free one at `bind`.
  // Nothing ever calls accept: after `listen` the kernel completes connections by itself and up to
  // about 16 wait in the queue, which makes a client believe it is connected.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // In and out: `getsockname` reads the buffer's size from it and writes back the size of the
    // address.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Known only after `bind`, and given in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Only an empty token leaves the header out. Any other is sent as it stands, without trimming: a
// single space gives "Bearer" followed by two spaces, and a trailing tab survives.
TEST(Transfer, DownloadBearerRuleAndUserAgent) {
  FakeHttp server;
  TempDir tmp;
  struct Case {
    std::string token;
    std::vector<std::string> authorization;
  };
  const Case cases[] = {
      {"", {}},
      {" ", {"Bearer  "}},
      {"abc.def", {"Bearer abc.def"}},
      {" padded\t", {"Bearer  padded\t"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Every case writes to the same destination, so the later ones also replace an existing file.
    Answer a = download(server.url("/bytes/10"), cases[i].token, tmp / "f.bin");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, 10);
    // One request per case, so the case's index is also the request's.
    Json req = server.requests()[i];
    EXPECT_EQ(req["method"], "GET");
    EXPECT_EQ(header_values(req, "Authorization"), cases[i].authorization) << cases[i].token;
    EXPECT_EQ(header_values(req, "User-Agent"), std::vector<std::string>{"vantle-desktop/0.1"});
  }
}

// A line break in a token would end the header line and let the rest pass as another header. A NUL
// or DEL byte is refused as well, by both commands.
TEST(Transfer, TokensThatCannotStandInAHeaderAreRefused) {
  FakeHttp server;
  TempDir tmp;
  // The length 3 is needed for the third token: built from the literal alone, the string would end
  // at the NUL and be just "a".
  for (const std::string& token : std::vector<std::string>{"abc\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3), "a\x7f"}) {
    Answer d = download(server.url("/bytes/10"), token, tmp / "f.bin");
    EXPECT_FALSE(d.ok);
    Answer u = call("upload_file", {{"url", server.url("/sink")}, {"token", token}, {"filePath", QV_FAKE_HTTP}});
    EXPECT_FALSE(u.ok);
  }
  // No request at all: the refusal comes before anything is sent, not from the server.
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(tmp / "f.bin"));
}

TEST(Transfer, DownloadWritesFoldersFileAndCount) {
  FakeHttp server;
  TempDir tmp;
  // Neither "new" nor "folders" exists yet; the download has to create both.
  fs::path dest = tmp / "new" / "folders" / "file.bin";
  Answer a = download(server.url("/bytes/3000000"), "", dest);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, 3000000);
  EXPECT_EQ(test::read_file(dest), pattern(3000000));
  // The last status of the success range still counts as one.
  Answer edge = download(server.url("/status/299"), "", tmp / "edge.txt");
  ASSERT_TRUE(edge.ok) << edge.value;
  EXPECT_EQ(test::read_file(tmp / "edge.txt"), "status 299");
  // An empty body is a success with count 0, and the file must still be created.
  Answer empty = download(server.url("/bytes/0"), "", tmp / "empty.bin");
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(empty.value, 0);
  EXPECT_TRUE(fs::is_regular_file(tmp / "empty.bin"));
  EXPECT_EQ(fs::file_size(tmp / "empty.bin"), 0u);
  // The body arrives in pieces with pauses between them, so it has to be put together from several
  // reads in the right order.
  Answer slow = download(server.url("/slow/200000?chunks=8&ms=30"), "", tmp / "slow.bin");
  ASSERT_TRUE(slow.ok) << slow.value;
  EXPECT_EQ(test::read_file(tmp / "slow.bin"), pattern(200000));
  // The full listing shows that no temporary file outlived its download.
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"edge.txt", "empty.bin", "new", "slow.bin"}));
}

// Every failure, whether it comes before the connection, with the status or in the middle of the
// body, has to leave the earlier file as it was and nothing beside it.
TEST(Transfer, DownloadFailuresLoseNothing) {
  FakeHttp server;
  TempDir tmp;
  fs::path dest = tmp / "keep" / "file.bin";
  write_file(dest, "earlier contents");
  struct Case {
    std::string url;
    std::string expected;  // exact text, or a prefix when it ends with '*'
  };
  // Only a 2xx status is a success, so 300 and 304 fail like 404. An error status wins over a body
  // that breaks off, while a broken body under a good status is reported with the missing byte
  // count. The ban on other protocols also holds for the target of a redirect. A lone "*" accepts
  // any text.
  const Case cases[] = {
      {server.url("/status/404"), "下载失败：HTTP 404"},
      {server.url("/status/500"), "下载失败：HTTP 500"},
      {server.url("/status/304"), "下载失败：HTTP 304"},
      {server.url("/status/300"), "下载失败：HTTP 300"},
      {server.url("/sink?status=404&body=x&short=1"), "下载失败：HTTP 404"},
      {server.url("/short/100000"), "transfer closed with 50000 bytes remaining to read"},
      {"http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/x", "Failed to connect to 127.0.0.1 port*"},
      {"file:///etc/hostname", "Protocol \"file\" not supported*"},
      {"ftp://127.0.0.1/x", "Protocol \"ftp\" not supported*"},
      {server.url("/redirect?to=file:///etc/hostname"), "Protocol \"file\" not supported*"},
      {"not a url", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Answer a = download(c.url, "tok", dest);
    ASSERT_FALSE(a.ok);
    std::string text = a.value.get<std::string>();
    // The star is cut off before comparing: "Protocol*" would match any text that starts with
    // "Protocol". This is for messages whose tail varies, such as one with a port number.
    if (c.expected.ends_with('*')) EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 1))) << text;
    else EXPECT_EQ(text, c.expected);
    EXPECT_EQ(test::read_file(dest), "earlier contents");
    // A partial download must not stay next to the kept file either.
    EXPECT_EQ(entries(tmp / "keep"), std::vector<std::string>{"file.bin"});
  }
  // An error status creates neither the file nor its folders.
  Answer missing = download(server.url("/status/404"), "", tmp / "not" / "made.bin");
  // The exact text matters here, because a failure to create the folders would also make the next
  // check pass.
  EXPECT_EQ(missing.value, "下载失败：HTTP 404");
  EXPECT_FALSE(fs::exists(tmp / "not"));
  // A folder in the way is reported with the system's text and stays.
  fs::create_directories(tmp / "dir.bin");
  // The download itself succeeds; it is putting the file in place that fails.
  EXPECT_EQ(download(server.url("/bytes/5"), "", tmp / "dir.bin").value, "Is a directory (os error 21)");
  // A successful download replaces the earlier file as a whole.
  ASSERT_TRUE(download(server.url("/bytes/7"), "", dest).ok);
  // Seven bytes replace sixteen, so writing over the old file without cutting it would leave a
  // visible tail.
  EXPECT_EQ(test::read_file(dest), pattern(7));
  EXPECT_EQ(entries(tmp / "keep"), std::vector<std::string>{"file.bin"});
}

// A peer that stops sending ends the transfer after the stall window (shortened here from its
// 60 seconds); a slow transfer that keeps moving runs longer than the window and completes. All of
// them run at once, as transfers of the app do, each with a window of its own.
TEST(Transfer, StalledPeersEndTheTransfer) {
  // 60 s times 0.0333 is 1.998 s, which the expected message below shows as 2.
  EnvVar scale(kTestTimeScaleHook, "0.0333");  // 60 s -> 2 s
  FakeHttp server;
  SilentPeer silent;
  TempDir tmp;
  write_file(tmp / "up.bin", "payload");
  fs::path dest = tmp / "keep" / "file.bin";
  write_file(dest, "earlier contents");
  // The number of seconds in this text follows the scaled window, so it has to change together
  // with the factor above.
  const std::string stalled = "传输停滞：2 秒内少于 1024 字节/秒，已中止";
  struct Case {
    const char* what;
    std::string cmd;
    Json args;
  };
  // The silence falls at different points: after the answer's headers for the first case, before
  // any answer for the others. Both downloads aim at the same existing file, which must survive
  // both.
  const Case cases[] = {
      {"download, headers then nothing", "download_file",
       {{"url", server.url("/slow/100000?chunks=2&ms=600000")}, {"token", ""}, {"dest", dest.string()}}},
      {"download, a peer that says nothing", "download_file", {{"url", silent.url("/x")}, {"token", ""}, {"dest", dest.string()}}},
      {"put, a peer that says nothing", "put_file", {{"url", silent.url("/x")}, {"filePath", (tmp / "up.bin").string()}}},
      {"upload, a peer that says nothing", "upload_file",
       {{"url", silent.url("/x")}, {"token", ""}, {"filePath", (tmp / "up.bin").string()}}},
  };
  const auto started = std::chrono::steady_clock::now();
  // 80 KiB over about six seconds: slow, but never below the rate. Timed on its own.
  auto moving = std::async(std::launch::async, [&] {
    // Measured inside the task, because the test collects the stalled transfers first and would
    // otherwise count that waiting too.
    const auto begun = std::chrono::steady_clock::now();
    // 81920 bytes in 20 pieces are 4096 bytes every 300 ms, about 13 KB a second and well above
    // the limit of 1024.
    Answer a = download(server.url("/slow/81920?chunks=20&ms=300"), "", tmp / "moving.bin");
    return std::pair{std::move(a), std::chrono::steady_clock::now() - begun};
  });
  std::vector<std::future<Answer>> answers;
  // The reference points into `cases`, which outlives the futures, so each task may use it until
  // its answer is collected.
  for (const auto& c : cases) answers.push_back(std::async(std::launch::async, [&c] { return call(c.cmd, c.args); }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    Answer a = answers[i].get();
    // Counted from the common start. The bound is far above the scaled window but below the real
    // 60 seconds, so a command that ignored the scale would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, stalled);
  }
  EXPECT_EQ(test::read_file(dest), "earlier contents");
  EXPECT_EQ(entries(tmp / "keep"), std::vector<std::string>{"file.bin"});

  // Collected last, and it must have succeeded although the stalled transfers ended while it was
  // running.
  auto [moved, took] = moving.get();
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_EQ(test::read_file(tmp / "moving.bin"), pattern(81920));
  // It outlasted the window it would have been ended by had it stalled.
  EXPECT_GT(took, std::chrono::seconds(2));
}

// A download's temporary file has a short name of one pattern: a long destination name works, and
// those left behind by a crash (unlocked), of any destination in the folder, are removed by the
// next download into that folder (but not one that a running download holds, nor one still being
// made: without permission bits and just made).
TEST(Transfer, TemporaryFilesOfDownloads) {
  FakeHttp server;
  TempDir tmp;
  // Linux file systems commonly allow 255 bytes in a name, which leaves 11 here. A temporary name
  // made by adding a longer ending to the destination's name could not be created.
  const std::string long_name = std::string(240, 'n') + ".bin";  // 244 bytes
  Answer a = download(server.url("/bytes/10"), "", tmp / long_name);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(test::read_file(tmp / long_name), pattern(10));

  fs::path dir = tmp / "d";
  // Creates the folder, so that leftovers can be placed in it for the next download to find.
  ASSERT_TRUE(download(server.url("/bytes/3"), "", dir / "clip.mp4").ok);
  const std::string prefix = transfer_temp_prefix("clip.mp4");
  // Four leftovers that differ in one respect each: `stale` is old and unlocked, `held` is old but
  // locked, `other` belongs to another destination, and `fresh` is new and has no permission bits.
  const std::string stale = prefix + "deadbeef0.part";
  const std::string held = prefix + "deadbeef1.part";
  const std::string other = transfer_temp_prefix("other.mp4") + "deadbeef2.part";
  const std::string fresh = prefix + "deadbeef3.part";
  for (const auto& n : {stale, held, other, fresh}) write_file(dir / n, "partial");
  // Has to follow the writing, since a file without permission bits could not normally be opened
  // for it.
  ASSERT_EQ(::chmod((dir / fresh).c_str(), 0), 0);
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  // Set after the contents, because writing renews the time. `fresh` is left out and keeps the
  // current one.
  for (const auto& n : {stale, held, other}) fs::last_write_time(dir / n, long_ago);
  // A flock belongs to this opening of the file, so it also conflicts with another opening in the
  // same process. That lets the test play the running download.
  int lock = ::open((dir / held).c_str(), O_RDONLY | O_CLOEXEC);
  // Without waiting, so an unexpected holder fails the test instead of hanging it.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  // This download into the same folder does the clean-up; the lock has to be held until it is
  // over.
  ASSERT_TRUE(download(server.url("/bytes/4"), "", dir / "clip.mp4").ok);
  ::close(lock);
  // `other` is gone although its destination was not the one downloaded: the clean-up covers the
  // folder, not one name. Sorting is needed because the listing comes sorted while the order of
  // the generated names is not known here.
  std::vector<std::string> expected{"clip.mp4", held, fresh};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir), expected);
  EXPECT_TRUE(is_transfer_temp_name(stale));
  // A hidden ".part" file of another shape is not ours and must not be mistaken for a leftover.
  EXPECT_FALSE(is_transfer_temp_name(".clip.mp4.part"));
}

// A FIFO, a device or a socket given where a file is read or written is refused at once: opening a
// FIFO nobody writes to (or reads from) would otherwise wait for ever.
TEST(Transfer, NonRegularFilesAreRefusedWithoutWaiting) {
  TempDir tmp;
  fs::path fifo = tmp / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(tmp / "plain.bin", "plain");
  const std::string lib = (tmp / "lib").string();
  struct Case {
    std::string cmd;
    Json args;
    std::string expected;
  };
  // Source and destination are both covered, and /dev/null stands for devices. The two uploads
  // expect the file's error rather than a connection error, so the file is judged first. The
  // wording differs by command and by side.
  const Case cases[] = {
      {"import_media_file", {{"root", lib}, {"kind", "voice"}, {"srcPath", fifo.string()}, {"filename", ""}},
       "复制失败：the source path is neither a regular file nor a symlink to a regular file"},
      {"copy_file", {{"src", fifo.string()}, {"dest", (tmp / "copy.bin").string()}},
       "复制失败：the source path is neither a regular file nor a symlink to a regular file"},
      {"copy_file", {{"src", (tmp / "plain.bin").string()}, {"dest", fifo.string()}},
       "复制失败：the destination path is not a regular file"},
      {"copy_file", {{"src", (tmp / "plain.bin").string()}, {"dest", "/dev/null"}},
       "复制失败：the destination path is not a regular file"},
      {"save_bytes_as", {{"dest", fifo.string()}, {"data", {1, 2}}}, "写入失败：the destination path is not a regular file"},
      {"upload_file", {{"url", "http://127.0.0.1:9/x"}, {"token", ""}, {"filePath", fifo.string()}},
       "读取文件失败：not a regular file"},
      {"put_file", {{"url", "http://127.0.0.1:9/x"}, {"filePath", fifo.string()}}, "打开文件失败：not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    // Run on a thread of its own so that a command stuck in opening the FIFO can be noticed.
    auto answer = std::async(std::launch::async, [&] { return call(c.cmd, c.args); });
    // Reporting alone would not be enough: a future from `std::async` waits for its task when
    // collected or destroyed, so a stuck command has to be released or the whole test program
    // hangs.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the command waits on the FIFO";
      // Let it go: give the FIFO both ends for a moment.
      ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    }
    Answer a = answer.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.expected);
  }
  // The refused copy must not have created its destination.
  EXPECT_FALSE(fs::exists(tmp / "copy.bin"));
}

TEST(Transfer, RedirectsKeepTheTokenOnlyOnTheSameHost) {
  FakeHttp server;
  TempDir tmp;
  struct Case {
    std::string first;
    std::string final_host_path;
    std::vector<std::string> final_authorization;
  };
  const Case cases[] = {
      {server.url("/redirect?to=/bytes/5"), "/bytes/5", {"Bearer secret"}},
      {server.url("/redirect?code=307&to=" + server.url("/bytes/5", "127.0.0.1")), "/bytes/5", {"Bearer secret"}},
      {server.url("/redirect?to=" + server.url("/bytes/5", "localhost")), "/bytes/5", {}},
      {server.url("/redirect?code=301&to=" + server.url("/bytes/5", "localhost")), "/bytes/5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Requests pile up over the cases and each case adds two, so positions are counted from here.
    int before = static_cast<int>(server.requests().size());
    Answer a = download(c.first, "secret", tmp / "r.bin");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, 5);
    Json reqs = server.requests();
    // Asserted, because the two requests are indexed right after.
    ASSERT_EQ(static_cast<int>(reqs.size()), before + 2);
    // The first hop goes to the host the caller named and always carries the token.
    EXPECT_EQ(header_values(reqs[before], "Authorization"), std::vector<std::string>{"Bearer secret"});
    EXPECT_EQ(reqs[before + 1]["target"], c.final_host_path);
    EXPECT_EQ(header_values(reqs[before + 1], "Authorization"), c.final_authorization);
  }
  // The same for a multipart upload sent on through a 307 to another host.
  fs::path file = tmp / "up.txt";
  write_file(file, "upload body");
  int before = static_cast<int>(server.requests().size());
  // A 307 keeps the method and the body, so the form has to be sent a second time. The last check
  // finds the file's text in the second request.
  Answer u = call("upload_file", {{"url", server.url("/redirect?code=307&to=" + server.url("/sink", "localhost"))},
                                  {"token", "secret"}, {"filePath", file.string()}});
  ASSERT_TRUE(u.ok) << u.value;
  EXPECT_EQ(u.value["status"], 200);
  Json reqs = server.requests();
  ASSERT_EQ(static_cast<int>(reqs.size()), before + 2);
  EXPECT_EQ(reqs[before + 1]["method"], "POST");
  EXPECT_TRUE(header_values(reqs[before + 1], "Authorization").empty());
  EXPECT_NE(test::body_of(reqs[before + 1]).find("upload body"), std::string::npos);
}

// A status outside 2xx is still an answer: the command succeeds and tells the status, with `ok`
// false from 300 on. Only a file that cannot be opened, or a transfer without an answer, is a
// failure of the command. The cases at 299 and 300 mark the border.
TEST(Transfer, PutFile) {
  FakeHttp server;
  TempDir tmp;
  struct Case {
    std::size_t size;
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {0, "/sink", 200, "stored"},
      {12345, "/sink?status=201&body=made", 201, "made"},
      {3 * 1024 * 1024 + 17, "/sink", 200, "stored"},
      {10, "/sink?status=403&body=forbidden%20here", 403, "forbidden here"},
      {10, "/sink?status=299&body=last", 299, "last"},
      {10, "/sink?status=300&body=choices", 300, "choices"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.path);
    fs::path file = tmp / ("f" + std::to_string(i));
    write_file(file, pattern(c.size));
    Answer a = call("put_file", {{"url", server.url(c.path)}, {"filePath", file.string()}});
    ASSERT_TRUE(a.ok) << a.value;
    // `c.status < 300` is enough, as no case has a status below 200.
    EXPECT_EQ(a.value, (Json{{"status", c.status}, {"ok", c.status < 300}, {"body", c.body}}));
    Json req = server.requests()[i];
    EXPECT_EQ(req["method"], "PUT");
    // The exact length is declared even for the empty file, and together with the missing
    // Transfer-Encoding below it rules out a chunked upload.
    EXPECT_EQ(header_values(req, "Content-Length"), std::vector<std::string>{std::to_string(c.size)});
    EXPECT_EQ(req["body_length"], c.size);
    // The comparison is limited to the first 4 MiB. The largest case has 3 MiB and 17 bytes, so
    // here it still covers every body in full.
    EXPECT_EQ(test::body_of(req), pattern(std::min<std::size_t>(c.size, 4 * 1024 * 1024)));
    // The command takes no token and adds no type of its own: some receivers of a plain PUT reject
    // headers they did not expect.
    EXPECT_TRUE(header_values(req, "Authorization").empty());
    EXPECT_TRUE(header_values(req, "Content-Type").empty());
    EXPECT_TRUE(header_values(req, "Transfer-Encoding").empty());
    EXPECT_EQ(header_values(req, "User-Agent"), std::vector<std::string>{"vantle-desktop/0.1"});
  }
  EXPECT_EQ(call("put_file", {{"url", server.url("/sink")}, {"filePath", (tmp / "none").string()}}).value,
            "打开文件失败：No such file or directory (os error 2)");
  EXPECT_EQ(call("put_file", {{"url", server.url("/sink")}, {"filePath", tmp.str()}}).value,
            "打开文件失败：Is a directory (os error 21)");
  // The two failed commands added no request, so the file is opened before the server is
  // contacted.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

// A response whose body breaks off is still an answer (with an empty body); no answer at all,
// including a redirect to a place that does not answer, is the client's error.
TEST(Transfer, UploadAnswersWhoseBodyBreaksOff) {
  FakeHttp server;
  TempDir tmp;
  fs::path file = tmp / "f.bin";
  write_file(file, pattern(100));
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/x";
  struct Case {
    std::string path;
    Json expected;  // the answer, or null for a failure
  };
  // The status and `ok` stay as the server sent them, and the part of the body that did arrive is
  // dropped rather than returned. In the last case the first server does answer, but its redirect
  // leads to a port where nobody listens.
  const Case cases[] = {
      {"/sink?status=201&body=0123456789&short=1", Json{{"status", 201}, {"ok", true}, {"body", ""}}},
      {"/sink?status=403&body=0123456789&short=1", Json{{"status", 403}, {"ok", false}, {"body", ""}}},
      {"/sink?status=200&body=x&short=1", Json{{"status", 200}, {"ok", true}, {"body", ""}}},
      {"/redirect?code=307&to=" + dead, nullptr},
  };
  for (const char* cmd : {"put_file", "upload_file"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(cmd) + " " + c.path);
      Json args{{"url", server.url(c.path)}, {"filePath", file.string()}};
      // Only this command takes a token; the rest of the arguments are shared.
      if (std::string_view(cmd) == "upload_file") args["token"] = "";
      Answer a = call(cmd, args);
      // Null marks a failure of the command. Only the start of the text is compared, as the port
      // changes from run to run.
      if (c.expected.is_null()) {
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.value.get<std::string>().starts_with("Failed to connect to 127.0.0.1 port")) << a.value;
      } else {
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value, c.expected);
      }
    }
  }
}

TEST(Transfer, ResponseBodiesAreDecodedByTheirCharset) {
  FakeHttp server;
  TempDir tmp;
  fs::path file = tmp / "f.txt";
  write_file(file, "x");
  struct Case {
    std::string hex;
    std::string ctype;
    std::string body;
  };
  // The same word arrives once as UTF-8 and twice in a Chinese charset, the second time with the
  // charset's name in quotes. Without a charset, or with an unknown one, the bytes are read as
  // UTF-8 and an invalid byte becomes U+FFFD: 61 ff 62 gives "a", the replacement mark and "b".
  const Case cases[] = {
      {"e4b8ade69687", "text/plain", "中文"},
      {"d6d0cec4", "text/plain; charset=GBK", "中文"},
      {"d6d0cec4", "text/plain; charset=\"gb2312\"", "中文"},
      {"e9", "text/html; charset=ISO-8859-1", "é"},
      {"61ff62", "application/json", "a\uFFFDb"},
      {"61ff62", "text/plain; charset=no-such-charset", "a\uFFFDb"},
      {"", "text/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ctype);
    std::string url = server.url("/text?hex=" + c.hex + "&ctype=" + c.ctype);
    // A raw space or double quote may not stand in a URL, so the type is rewritten before it is
    // sent: a space as "+", a double quote as an apostrophe.
    for (char& ch : url) {
      if (ch == ' ') ch = '+';
      if (ch == '"') ch = '\'';
    }
    Answer a = call("put_file", {{"url", url}, {"filePath", file.string()}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["body"], c.body);
  }
}

// The header lines of the first part of a multipart body.
std::string part_head(const std::string& body) {
  // The first line break ends the boundary line and the first empty line ends the head. For
  // "--B\r\nX: 1\r\n\r\n" these are found at 3 and 9, so four characters from position 5 are
  // taken: "X: 1". Both must be present in the body.
  auto start = body.find("\r\n");
  auto end = body.find("\r\n\r\n");
  return body.substr(start + 2, end - start - 2);
}

TEST(Transfer, UploadFile) {
  FakeHttp server;
  TempDir tmp;
  struct Case {
    std::string name;
    std::string token;
    std::string disposition;
    std::string type;
  };
  // The type follows the extension regardless of case; without a known extension it is
  // application/octet-stream. ".mp4" is a name without an extension. A double quote in a name
  // becomes %22, since it would end the quoted value, while other characters stay as plain UTF-8.
  const Case cases[] = {
      {"a.MP4", "tok", "form-data; name=\"file\"; filename=\"a.MP4\"", "video/mp4"},
      {"a.mov", "", "form-data; name=\"file\"; filename=\"a.mov\"", "video/quicktime"},
      {"noext", "", "form-data; name=\"file\"; filename=\"noext\"", "application/octet-stream"},
      {".mp4", "", "form-data; name=\"file\"; filename=\".mp4\"", "application/octet-stream"},
      {"x.unknownext", "", "form-data; name=\"file\"; filename=\"x.unknownext\"", "application/octet-stream"},
      {"say \"hi\".png", "", "form-data; name=\"file\"; filename=\"say %22hi%22.png\"", "image/png"},
      {"名字.jpg", "", "form-data; name=\"file\"; filename=\"名字.jpg\"", "image/jpeg"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    fs::path file = tmp / "sub" / c.name;
    // Contains a line that looks like a boundary and ends with a line break, so contents that were
    // trimmed or split would show.
    std::string content = "content of " + c.name + "\r\n--not-a-boundary\r\n";
    write_file(file, content);
    Answer a = call("upload_file", {{"url", server.url("/sink?body=uploaded")}, {"token", c.token}, {"filePath", file.string()}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, (Json{{"status", 200}, {"ok", true}, {"body", "uploaded"}}));
    Json req = server.requests()[i];
    EXPECT_EQ(req["method"], "POST");
    auto ctype = header_values(req, "Content-Type");
    ASSERT_EQ(ctype.size(), 1u);
    ASSERT_TRUE(ctype[0].starts_with("multipart/form-data; boundary=")) << ctype[0];
    // The boundary is not known beforehand; it is read from the header and then used to check the
    // body.
    std::string boundary = ctype[0].substr(std::string("multipart/form-data; boundary=").size());
    std::string body = test::body_of(req);
    EXPECT_EQ(header_values(req, "Content-Length"), std::vector<std::string>{std::to_string(body.size())});
    EXPECT_TRUE(body.starts_with("--" + boundary + "\r\n"));
    EXPECT_TRUE(body.ends_with("\r\n--" + boundary + "--\r\n"));
    EXPECT_EQ(part_head(body), "Content-Disposition: " + c.disposition + "\r\nContent-Type: " + c.type);
    // The file's bytes must stand directly between the empty line after the part's head and the
    // closing boundary, with nothing added or lost.
    EXPECT_NE(body.find("\r\n\r\n" + content + "\r\n--" + boundary + "--"), std::string::npos);
    EXPECT_EQ(header_values(req, "Authorization"),
              c.token.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Bearer " + c.token});
    EXPECT_EQ(header_values(req, "User-Agent"), std::vector<std::string>{"vantle-desktop/0.1"});
  }
  Answer status = call("upload_file", {{"url", server.url("/sink?status=413&body=too+big")}, {"token", ""},
                                       {"filePath", (tmp / "sub" / "noext").string()}});
  EXPECT_EQ(status.value, (Json{{"status", 413}, {"ok", false}, {"body", "too big"}}));
  // Taken after the 413 upload, so the comparison below concerns the missing file alone.
  std::size_t count = server.requests().size();
  EXPECT_EQ(call("upload_file", {{"url", server.url("/sink")}, {"token", "t"}, {"filePath", (tmp / "none").string()}}).value,
            "读取文件失败：No such file or directory (os error 2)");
  EXPECT_EQ(server.requests().size(), count);
}

TEST(Transfer, LargeUploadStreamsTheWholeFile) {
  FakeHttp server;
  TempDir tmp;
  fs::path file = tmp / "big.bin";
  // The three extra bytes keep the size off any round block, so a lost last piece would show.
  write_file(file, pattern(20 * 1024 * 1024 + 3));
  Answer a = call("upload_file", {{"url", server.url("/sink")}, {"token", ""}, {"filePath", file.string()}});
  ASSERT_TRUE(a.ok) << a.value;
  Json req = server.requests()[0];
  // Strictly larger than the file, because the form adds its head and its boundaries.
  EXPECT_GT(req["body_length"].get<std::size_t>(), 20u * 1024 * 1024 + 3);
  Answer p = call("put_file", {{"url", server.url("/sink")}, {"filePath", file.string()}});
  ASSERT_TRUE(p.ok) << p.value;
  // sha256sum prints 64 hex digits before the file name; only the digits are kept.
  std::string sha = test::run_ok({"sha256sum", file.string()}).substr(0, 64);
  // The upload was request 0 and the put is request 1. The digest covers the whole body, where
  // comparing kept bytes might cover only its beginning.
  EXPECT_EQ(server.requests()[1]["body_sha256"], sha);
}

// The SHA-256 of `bytes`, in hex, as the fake server records bodies.
std::string sha256_of(const TempDir& tmp, const std::string& bytes) {
  // The same scratch file is overwritten by each call, so calls that share a folder must not
  // overlap.
  write_file(tmp / "digest.in", bytes);
  return test::run_ok({"sha256sum", (tmp / "digest.in").string()}).substr(0, 64);
}

// A file that grows or is cut while a slowly reading server takes it: exactly the declared length
// is sent (a grown file's first bytes, a whole form with its closing boundary), and a file that ends
// before it fails the command at once with what was read, never waiting for the stall rule.
TEST(Transfer, UploadOfAFileThatChangesWhileItIsSent) {
  TempDir tmp;
  const std::size_t size = 30'000'000;  // far more than the connection's buffers hold
  const std::string original = pattern(size);
  const std::string sha_original = sha256_of(tmp, original);
  struct Case {
    const char* cmd;
    std::size_t new_size;  // the file's size once the request is under way
  };
  // Both commands are tried with 5,000,000 bytes more and with 10,000,000 fewer than were there at
  // the start.
  const Case cases[] = {
      {"put_file", size + 5'000'000},
      {"upload_file", size + 5'000'000},
      {"put_file", 20'000'000},
      {"upload_file", 20'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " to " + std::to_string(c.new_size));
    // A new server for each case, so its list of requests starts empty.
    FakeHttp server;
    const fs::path file = tmp / "changing.bin";
    write_file(file, original);
    Json args{{"url", server.url("/gate")}, {"filePath", file.string()}};
    if (std::string_view(c.cmd) == "upload_file") args["token"] = "";
    auto answer = std::async(std::launch::async, [&] { return call(c.cmd, args); });
    // The request's head has arrived: the body is being sent, and the server reads none of it yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waiting for this shows that the length has already been declared. A file changed earlier
    // would simply be sent with its new size.
    while (server.control("/_gated")["gated"] != 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the request never arrived";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (c.new_size > size) {
      // Appending leaves the first 30,000,000 bytes untouched, so the digest of the original still
      // describes what must be sent.
      std::ofstream(file, std::ios::binary | std::ios::app) << std::string(c.new_size - size, 'X');
    } else {
      fs::resize_file(file, c.new_size);
    }
    // Only now does the server start to read, so most of the body is taken from the changed file.
    server.control("/_open", true);
    // Shorter than the 60 seconds of the stall rule, so a command that was ended by that rule
    // instead of noticing the change fails here.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(40)), std::future_status::ready) << "the command waits";
    Answer a = answer.get();
    if (c.new_size < size) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, "读取文件失败：文件在发送途中变短了（应发送 30000000 字节，只读到 20000000 字节）");
      // The missing bytes must not be made up with filler: the server would then take the request
      // for a complete one.
      EXPECT_EQ(server.requests().size(), 0u) << "a request was completed with bytes that are not the file's";
      continue;
    }
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["status"], 200);
    // Recorded once the client has closed the connection, with what came after the body.
    Json reqs = server.requests();
    while (reqs.empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the connection was never closed";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reqs = server.requests();
    }
    ASSERT_EQ(reqs.size(), 1u);
    const Json& req = reqs[0];
    EXPECT_EQ(req["after_body"], 0) << "bytes sent past the declared length";
    // The declared length has to match what the server really received, form included.
    EXPECT_EQ(header_values(req, "Content-Length"), std::vector<std::string>{std::to_string(req["body_length"].get<std::size_t>())});
    if (std::string_view(c.cmd) == "put_file") {
      EXPECT_EQ(req["body_length"], size);
      EXPECT_EQ(req["body_sha256"], sha_original);
    } else {
      // The whole form: its head as sent, the file's first `size` bytes, the closing boundary.
      const std::string boundary = header_values(req, "Content-Type").at(0).substr(std::string("multipart/form-data; boundary=").size());
      const std::string kept = test::body_of(req);
      // The form's head contains a boundary chosen for this request, so it is taken from the
      // received body; the 4 keeps the empty line that ends it.
      const std::string head = kept.substr(0, kept.find("\r\n\r\n") + 4);
      // The expected form is rebuilt from its three parts and compared by digest, which covers the
      // full 30 MB.
      EXPECT_EQ(req["body_sha256"], sha256_of(tmp, head + original + "\r\n--" + boundary + "--\r\n"));
    }
  }
}

// A server whose answer head holds a header line too large for the client: the failure says so
// (and a download keeps the earlier file); a large line the client takes is no failure.
TEST(Transfer, AnAnswerHeadTooLargeIsSaidSo) {
  FakeHttp server;
  TempDir tmp;
  write_file(tmp / "kept.bin", "earlier contents");
  write_file(tmp / "up.bin", "upload");
  struct Case {
    const char* cmd;
    Json args;
    std::string expected;  // the failure text, or "" for an answer
  };
  // One header line of 1 MiB is beyond what the client takes; one of 50,000 bytes is within it.
  const std::string big = server.url("/bighead/1048576"), fine = server.url("/bighead/50000");
  const Case cases[] = {
      {"download_file", {{"url", big}, {"token", ""}, {"dest", (tmp / "kept.bin").string()}}, "下载失败：服务器返回的响应头过大"},
      {"put_file", {{"url", big}, {"filePath", (tmp / "up.bin").string()}}, "上传失败：服务器返回的响应头过大"},
      {"upload_file", {{"url", big}, {"token", ""}, {"filePath", (tmp / "up.bin").string()}}, "上传失败：服务器返回的响应头过大"},
      {"download_file", {{"url", fine}, {"token", ""}, {"dest", (tmp / "fine.bin").string()}}, ""},
      {"put_file", {{"url", fine}, {"filePath", (tmp / "up.bin").string()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args["url"].get<std::string>());
    Answer a = call(c.cmd, c.args);
    // An empty text marks the cases that must succeed.
    if (c.expected.empty()) {
      EXPECT_TRUE(a.ok) << a.value;
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, c.expected);
    }
  }
  EXPECT_EQ(test::read_file(tmp / "kept.bin"), "earlier contents");
  EXPECT_EQ(test::read_file(tmp / "fine.bin"), "ok");
  // The refused download left no temporary file behind, and the accepted one added just its own
  // file.
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"fine.bin", "kept.bin", "up.bin"}));
}

TEST(Transfer, CertificatesAreVerified) {
  TempDir tmp;
  fs::path cert = tmp / "cert.pem", key = tmp / "key.pem";
  // The certificate names the right address and is valid for a day, so the one thing wrong with it
  // is that nobody trusted has signed it.
  test::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert.string()});
  FakeHttp server({cert.string(), key.string()});
  std::string url = "https://127.0.0.1:" + std::to_string(server.port());
  Answer d = download(url + "/bytes/10", "secret", tmp / "x.bin");
  ASSERT_FALSE(d.ok);
  // Only this word is looked for, as the rest of the message depends on the TLS library.
  EXPECT_NE(d.value.get<std::string>().find("certificate"), std::string::npos) << d.value;
  EXPECT_FALSE(fs::exists(tmp / "x.bin"));
  // The certificate file serves merely as some existing file to send.
  Answer p = call("put_file", {{"url", url + "/sink"}, {"filePath", cert.string()}});
  ASSERT_FALSE(p.ok);
  EXPECT_NE(p.value.get<std::string>().find("certificate"), std::string::npos) << p.value;
}

TEST(Transfer, ThroughTheInvokeDriver) {
  FakeHttp server;
  TempDir tmp;
  fs::path dest = tmp / "driven" / "x.bin";
  // The driver reads one request per line and repeats the id in its answer.
  Json line = {{"id", 7}, {"cmd", "download_file"}, {"args", {{"url", server.url("/bytes/4321")}, {"token", ""}, {"dest", dest.string()}}}};
  write_file(tmp / "in.jsonl", line.dump() + "\n");
  // The paths are passed as `$0` and `$1` instead of being pasted into the script, so spaces in
  // them do no harm. `exec` replaces the shell, so the exit status is the driver's own.
  std::string out = test::run_ok({"/bin/sh", "-c", std::string("exec \"$0\" < \"$1\""), QV_INVOKE_PATH, (tmp / "in.jsonl").string()});
  EXPECT_EQ(out, "{\"id\":7,\"ok\":4321}\n");
  EXPECT_EQ(fs::file_size(dest), 4321u);
}

// An installer hand-off ends the driver, but a download already running still gets its answer.
TEST(Transfer, InstallerHandOffWaitsForRunningAnswers) {
  FakeHttp server;
  TempDir tmp;
  write_file(tmp / "setup.deb", "x");
  // Two pieces with 700 ms pauses keep this download running while the driver reads the next line.
  Json download = {{"id", 1}, {"cmd", "download_file"},
                   {"args", {{"url", server.url("/slow/10?chunks=2&ms=700")}, {"token", ""}, {"dest", (tmp / "d.bin").string()}}}};
  Json installer = {{"id", 2}, {"cmd", "run_installer"}, {"args", {{"path", (tmp / "setup.deb").string()}}}};
  write_file(tmp / "in.jsonl", download.dump() + "\n" + installer.dump() + "\n");
  // /bin/true takes the place of the program that would open the package, so nothing is installed.
  std::string out = test::run_ok({"/bin/sh", "-c", std::string("exec \"$0\" --opener /bin/true < \"$1\""), QV_INVOKE_PATH,
                                  (tmp / "in.jsonl").string()});
  // Answers come in the order of completion: the installer's, sent second, is written first, and
  // the download's follows before the driver ends.
  EXPECT_EQ(out, "{\"id\":2,\"ok\":null}\n{\"id\":1,\"ok\":10}\n");
}

}  // namespace
}  // namespace qv
