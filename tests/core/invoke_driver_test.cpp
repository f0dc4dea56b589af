/*
 * Runs the invocation driver as a real process and checks the JSON lines it prints. Every test
 * goes through run_driver, which puts the input into a temporary file, redirects that file to the
 * driver's standard input and returns the exit code with the parsed answers. Tests then match
 * answers to input by position, since a refused line comes back without its id. The byte-array
 * tests build their lines with byte_list and read the written files back with file_bytes, so both
 * the answer and the disk are compared.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "base/json.hpp"
#include "temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The exit code stays -1 unless the process ended by exiting. The answers stand in the order they
// were printed.
struct DriverRun {
  int exit_code = -1;
  std::vector<Json> lines;
};

// Input goes through a file because popen gives a pipe in one direction only, and that one is
// needed for the answers.
DriverRun run_driver(const std::string& input, const std::string& extra_args = "") {
  TempDir dir;
  fs::path in = dir.path() / "in.jsonl";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(in) << input;
  // Extra arguments are left unquoted so that one string can carry several words, such as an
  // option and its value; the input path is quoted.
  std::string cmd = std::string(QV_INVOKE_PATH) + " " + extra_args + " < '" + in.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  DriverRun run;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the process and returns a wait status, which has to be unpacked to get the
  // exit code.
  int status = ::pclose(p);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Parsing throws on a line that is not JSON, so stray text on standard output fails the calling
  // test.
  std::istringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) run.lines.push_back(Json::parse(line));
  return run;
}

TEST(InvokeDriver, AnswersEachLine) {
  // Valid JSON nested far deeper than any invocation needs, in the id and in the arguments.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  DriverRun run = run_driver(
      "{\"id\": 1, \"cmd\": \"app_platform\"}\n"
      "\n"
      "{\"id\": \"b\", \"cmd\": \"App_platform\", \"args\": {}}\n"
      "{\"cmd\": \"stat_file\", \"args\": {}}\n"
      "not json\n"
      "{\"id\": " + deep + ", \"cmd\": \"app_platform\"}\n"
      "{\"id\": 5, \"cmd\": \"stat_file\", \"args\": {\"path\": " + deep + "}}\n"
      "{\"id\": 6, \"cmd\": \"app_platform\"}\n");
  EXPECT_EQ(run.exit_code, 0);
  // Eight lines go in and seven answers come out: the empty line gets none.
  ASSERT_EQ(run.lines.size(), 7u);
  // The fifth and sixth answers belong to the deeply nested lines. The second of those has a
  // readable id, 5, yet its answer carries null, because the line is refused as a whole.
  EXPECT_EQ(run.lines[4].dump(), R"({"id":null,"err":"malformed invocation line"})");
  EXPECT_EQ(run.lines[5].dump(), R"({"id":null,"err":"malformed invocation line"})");
  // The line after the refused ones is still answered normally.
  EXPECT_EQ(run.lines[6].dump(), R"({"id":6,"ok":"linux-x86_64"})");
  EXPECT_EQ(run.lines[0].dump(), R"({"id":1,"ok":"linux-x86_64"})");
  EXPECT_EQ(run.lines[1].dump(), R"({"id":"b","err":"Command App_platform not found"})");
  EXPECT_EQ(run.lines[2].dump(),
            R"({"id":null,"err":"invalid args `path` for command `stat_file`: command stat_file missing required key path"})");
  EXPECT_EQ(run.lines[3]["err"], "malformed invocation line");
}

// Writes bytes as a JSON array of decimal numbers: 0, 10, 255 becomes [0,10,255], and no bytes
// become []. to_string takes each byte as an integer, so no raw characters end up in the text.
std::string byte_list(const std::vector<unsigned char>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// A file that cannot be opened reads as an empty string, so this alone does not tell a missing
// file from an empty one.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string as_text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(InvokeDriver, ByteArraysRoundTripByteIdentical) {
  TempDir dir;
  // Written out as decimal numbers with commas, these 5 MiB make a single input line of nearly 19
  // million characters.
  std::vector<unsigned char> big(5 * 1024 * 1024);
  // The seed must not be zero, since xorshift would then yield zeros forever. Being fixed, it
  // gives the same bytes on each run.
  std::uint32_t x = 2463534242u;  // xorshift: every byte value, in no repeating pattern
  for (auto& b : big) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x >> 24);
  }
  // Holds a NUL, a line feed and a carriage return, the values that string handling or newline
  // translation would damage.
  const std::vector<unsigned char> small = {0, 10, 13, 255};
  // Neither this file's folder nor the library root exists yet, so the saves succeed only if the
  // commands create them.
  const fs::path dest = dir / "out" / "big.bin";
  const fs::path empty = dir / "empty.bin";
  const fs::path root = dir / "library";
  // The second line ends in CR LF, the last one has no newline at all.
  DriverRun run = run_driver(
      R"({"id":1,"cmd":"save_bytes_as","args":{"dest":)" + Json(dest.string()).dump() + R"(,"data":)" +
      byte_list(big) + "}}\n" +
      R"({"id":2,"cmd":"save_media_bytes","args":{"root":)" + Json(root.string()).dump() +
      R"(,"kind":"output","filename":"take.bin","data":)" + byte_list(small) + "}}\r\n" +
      R"({"id":3,"cmd":"save_bytes_as","args":{"dest":)" + Json(empty.string()).dump() + R"(,"data":[]}})");
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0], (Json{{"id", 1}, {"ok", dest.string()}}));
  EXPECT_EQ(file_bytes(dest), as_text(big));
  // The kind "output" is stored in the folder "outputs".
  const fs::path saved = root / "outputs" / "take.bin";
  EXPECT_EQ(run.lines[1], (Json{{"id", 2}, {"ok", saved.string()}}));
  EXPECT_EQ(file_bytes(saved), as_text(small));
  EXPECT_EQ(run.lines[2], (Json{{"id", 3}, {"ok", empty.string()}}));
  // Existence and size are checked here because file_bytes would return the same empty string for
  // a missing file.
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

// Argument errors of byte arrays as read from the line, in the shell's texts, and lines the reader
// refuses as a whole. Each answer is on the line of its case.
TEST(InvokeDriver, ByteArgumentErrors) {
  TempDir dir;
  // Dumping the path yields a quoted and escaped JSON string that can be pasted straight into a
  // line.
  const std::string dest = Json((dir / "x.bin").string()).dump();
  // The one save that is meant to succeed has its own destination, so x.bin must still be absent
  // at the end.
  const std::string at_limit = Json((dir / "limit.bin").string()).dump();
  const std::string bad = "invalid args `data` for command `save_bytes_as`: ";
  auto save = [&](const std::string& data) {
    return R"({"id":1,"cmd":"save_bytes_as","args":{"dest":)" + dest + R"(,"data":)" + data + "}}";
  };
  auto err = [](const std::string& text) { return Json{{"id", 1}, {"err", text}}; };
  const Json malformed = {{"id", nullptr}, {"err", "malformed invocation line"}};
  // Root object, args, then the arrays of "x": 512 levels in all is the limit.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The first bad element decides the error: in [7,"a",300] the string is reported, not the 300.
  // For depth, 510 arrays plus the root object and args make 512 levels and are read, while 511
  // make 513 and the line is refused.
  const std::pair<std::string, Json> cases[] = {
      {save("[1,2,2.5]"), err(bad + "invalid type: floating point `2.5`, expected u8")},
      {save("[0,255,256]"), err(bad + "invalid value: integer `256`, expected u8")},
      {save("[3,-1]"), err(bad + "invalid value: integer `-1`, expected u8")},
      {save("[7,\"a\",300]"), err(bad + "invalid type: string \"a\", expected u8")},
      {save("[1,[2]]"), err(bad + "invalid type: sequence, expected u8")},
      {save("[1,{}]"), err(bad + "invalid type: map, expected u8")},
      {save("[1,true]"), err(bad + "invalid type: boolean `true`, expected u8")},
      {save("[1,null]"), err(bad + "invalid type: null, expected u8")},
      {save("\"abc\""), err(bad + "invalid type: string \"abc\", expected a sequence")},
      {save("{\"0\":1}"), err(bad + "invalid type: map, expected a sequence")},
      {R"({"id":1,"cmd":"save_bytes_as","args":{"dest":)" + dest + "}}",
       err(bad + "command save_bytes_as missing required key data")},
      // A byte array where another kind of argument is wanted.
      {R"({"id":1,"cmd":"save_bytes_as","args":{"dest":[1,2],"data":[1]}})",
       err("invalid args `dest` for command `save_bytes_as`: invalid type: sequence, expected a string")},
      {R"({"id":1,"cmd":"ffmpeg_probe","args":{"customPath":[1]}})",
       err("invalid args `customPath` for command `ffmpeg_probe`: invalid type: sequence, expected a string")},
      {R"({"id":1,"cmd":"ffmpeg_concat","args":{"inputs":[1,2],"output":"o.mp4"}})",
       err("invalid args `inputs` for command `ffmpeg_concat`: invalid type: integer `1`, expected a string")},
      // Other arrays are read as they stand.
      {R"({"id":1,"cmd":"ffmpeg_concat","args":{"inputs":["a.mp4",5],"output":"o.mp4"}})",
       err("invalid args `inputs` for command `ffmpeg_concat`: invalid type: integer `5`, expected a string")},
      // Nesting anywhere in the line counts, byte arrays or not; a refused line leaves the next one whole.
      {R"({"id":1,"cmd":"save_bytes_as","args":{"dest":)" + at_limit + R"(,"data":[1,2],"x":)" + nested(510) + "}}",
       Json{{"id", 1}, {"ok", Json::parse(at_limit)}}},
      {R"({"id":1,"cmd":"save_bytes_as","args":{"dest":)" + dest + R"(,"data":[1,2],"x":)" + nested(511) + "}}", malformed},
      {R"({"id":)" + nested(600) + R"(,"cmd":"save_bytes_as","args":{"dest":)" + dest + R"(,"data":[1,2]}})", malformed},
      {R"({"id":1,"cmd":"save_bytes_as","args":{"dest":)" + dest + R"(,"data":[1,2,)", malformed},
      {save("[1,2,]"), malformed},
      // Last: its answer comes from a task, after the answers above.
      {R"({"id":1,"cmd":"platform_publish","args":{"platform":"douyin","files":[],"title":"t","body":"b","tags":[],"aiLabel":[1],"autoSubmit":true}})",
       err("invalid args `aiLabel` for command `platform_publish`: invalid type: sequence, expected a boolean")},
  };
  // All cases go through one driver run, so each also shows that the line before it left the
  // reader in order.
  std::string input;
  for (const auto& [line, answer] : cases) input += line + "\n";
  DriverRun run = run_driver(input);
  EXPECT_EQ(run.exit_code, 0);
  // Stops the test on a wrong count, as the loop below would otherwise index past the answers.
  ASSERT_EQ(run.lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first.substr(0, 160));
    EXPECT_EQ(run.lines[i], cases[i].second);
  }
  EXPECT_EQ(file_bytes(dir / "limit.bin"), std::string("\x01\x02", 2));
  EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST(InvokeDriver, InstallerHandOffEndsTheDriver) {
  TempDir dir;
  // The package has to exist, because run_installer refuses a path where there is no file.
  fs::path pkg = dir.path() / "setup.deb";
  std::ofstream(pkg) << "x";
  // /bin/true stands in for the system opener; the line after the hand-off is never read.
  DriverRun run = run_driver("{\"id\":1,\"cmd\":\"run_installer\",\"args\":{\"path\":\"" + pkg.string() +
                                 "\"}}\n{\"id\":2,\"cmd\":\"app_platform\"}\n",
                             "--opener /bin/true");
  EXPECT_EQ(run.exit_code, 0);
  // Two commands were sent; the single answer shows that the driver ended after the hand-off.
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0].dump(), R"({"id":1,"ok":null})");
}

}  // namespace
}  // namespace qv
