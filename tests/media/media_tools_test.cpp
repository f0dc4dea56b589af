#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "loopback.hpp"
#include "media_test_util.hpp"
#include "media_tools.hpp"
#include "own_mounts.hpp"
#include "test_app.hpp"

namespace qv {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
using test::write_script;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A stand-in for ffmpeg that records its arguments (one per line) into <dir>/argv, copies the
// concatenation list it is given (behind the file protocol's prefix) into <dir>/list, prints `err`
// on standard error and exits `code`.
fs::path recording_ffmpeg(const TempDir& tmp, int code, const std::string& err = "") {
  write_file(tmp / "stderr.txt", err);
  return write_script(tmp / "bin" / "fake-ffmpeg",
                      "rec=" + (tmp / "rec").string() + "\n"
                      "mkdir -p \"$rec\"\n"
                      ": > \"$rec/argv\"\n"
                      "prev=\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$rec/argv\";"
                      " f=${a#file:}; if [ \"$prev\" = -i ] && [ -f \"$f\" ] && [ \"${f%.concat.txt}\" != \"$f\" ]; then cp \"$f\" \"$rec/list\"; fi;"
                      " prev=$a; done\n"
                      "cat '" + (tmp / "stderr.txt").string() + "' >&2\n"
                      "exit " + std::to_string(code) + "\n");
}

TEST(MediaTools, ProbeChoosesTheProgram) {
  TempDir tmp;
  fs::path silent = write_script(tmp / "silent", "exit 0\n");
  fs::path failing = write_script(tmp / "failing", "echo 'ffmpeg version 9'\nexit 1\n");
  fs::path crlf = write_script(tmp / "crlf", "printf '  ffmpeg version 7.1 \\r\\nsecond line\\n'\n");
  struct Case {
    Json args;
    bool available;
    std::string version;
    std::string path;
  };
  const Case cases[] = {
      {Json::object(), true, "*", "ffmpeg"},
      {{{"customPath", nullptr}}, true, "*", "ffmpeg"},
      {{{"customPath", ""}}, true, "*", "ffmpeg"},
      {{{"customPath", " \t "}}, true, "*", "ffmpeg"},
      {{{"customPath", "  " + silent.string() + "  "}}, true, "", silent.string()},
      {{{"customPath", failing.string()}}, false, "", failing.string()},
      {{{"customPath", crlf.string()}}, true, "ffmpeg version 7.1", crlf.string()},
      {{{"customPath", (tmp / "missing").string()}}, false, "", (tmp / "missing").string()},
      {{{"customPath", tmp.str()}}, false, "", tmp.str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Answer a = call("ffmpeg_probe", c.args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["available"], c.available);
    if (c.version == "*") EXPECT_TRUE(a.value["version"].get<std::string>().starts_with("ffmpeg version")) << a.value;
    else EXPECT_EQ(a.value["version"], c.version);
    EXPECT_EQ(a.value["path"], c.path);
    EXPECT_EQ(a.value.begin().key(), "available");
  }
}

TEST(MediaTools, StderrTail) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"one", "one"},
      {"one\n", "one"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\n\nb", "a\n\nb"},
      {"\n", ""},
      {"\n\n", "\n"},
      {twenty, "line 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20"},
      {"bad \xFF byte", "bad \uFFFD byte"},
      {"progress\rframe=1\rframe=2\n", "progress\rframe=1\rframe=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(stderr_tail(c.in), c.out) << c.in;
}

TEST(MediaTools, ConcatArgumentsListFileAndFailures) {
  TempDir tmp;
  fs::path out = tmp / "x" / "y" / "final.mp4";
  {
    fs::path prog = recording_ffmpeg(tmp, 0);
    std::vector<std::string> inputs = {"/clips/it's.mp4", "relative b.mp4", "/c/d'e'f.mov"};
    Answer a = call("ffmpeg_concat", {{"ffmpegPath", " " + prog.string()}, {"inputs", inputs}, {"output", out.string()}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, out.string());
    std::vector<std::string> argv = lines_of(test::read_file(tmp / "rec" / "argv"));
    ASSERT_EQ(argv.size(), 10u);
    // Every path goes to ffmpeg as an absolute local file: behind the file protocol's prefix.
    ASSERT_TRUE(argv[5].starts_with("file:")) << argv[5];
    const fs::path list = argv[5].substr(5);
    argv[5] = "<list>";
    EXPECT_EQ(argv, (std::vector<std::string>{"-f", "concat", "-safe", "0", "-i", "<list>", "-c", "copy", "-y",
                                              "file:" + out.string()}));
    // A private file of the temporary folder, gone afterwards.
    EXPECT_EQ(list.parent_path(), fs::temp_directory_path());
    // A relative input is written as it lies beside the output.
    EXPECT_EQ(test::read_file(tmp / "rec" / "list"), "file 'file:/clips/it'\\''s.mp4'\nfile 'file:" +
                                                         (tmp / "x" / "y").string() +
                                                         "/relative b.mp4'\nfile 'file:/c/d'\\''e'\\''f.mov'\n");
    EXPECT_FALSE(fs::exists(list));
  }
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "err " + std::to_string(i) + "\n";
  struct Failing {
    std::string err;
    std::string expected;
  };
  const Failing failing[] = {
      {twenty, "拼接失败：err 13\nerr 14\nerr 15\nerr 16\nerr 17\nerr 18\nerr 19\nerr 20"},
      {"", "拼接失败："},
      {"only\n", "拼接失败：only"},
  };
  for (const auto& f : failing) {
    fs::path prog = recording_ffmpeg(tmp, 1, f.err);
    fs::path out2 = tmp / "noext";
    Answer a = call("ffmpeg_concat", {{"ffmpegPath", prog.string()}, {"inputs", {"a.mp4"}}, {"output", out2.string()}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, f.expected);
    EXPECT_TRUE(fs::exists(tmp / "rec" / "list"));
    EXPECT_FALSE(fs::exists(tmp / "noext.concat.txt"));
  }
}

TEST(MediaTools, ConcatRefusals) {
  TempDir tmp;
  fs::path out = tmp / "deep" / "out.mp4";
  // No inputs: refused before anything else, even with a program that does not exist.
  EXPECT_EQ(call("ffmpeg_concat", {{"ffmpegPath", "/nonexistent/ffmpeg"}, {"inputs", Json::array()}, {"output", out.string()}}).value,
            "没有可拼接的片段");
  EXPECT_FALSE(fs::exists(tmp / "deep"));
  // A line break inside a path would add a directive of its own to the list: refused before
  // anything is written.
  fs::path prog = recording_ffmpeg(tmp, 0);
  for (const std::string& bad : std::vector<std::string>{"/a.mp4'\nfile '/etc/passwd", "/b.mp4\r", std::string("/c\0.mp4", 7)}) {
    Answer a = call("ffmpeg_concat", {{"ffmpegPath", prog.string()}, {"inputs", {"/ok.mp4", bad}}, {"output", out.string()}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.get<std::string>().starts_with("片段路径含有")) << a.value;
    EXPECT_FALSE(fs::exists(tmp / "deep"));
    EXPECT_FALSE(fs::exists(tmp / "rec"));
  }
}

TEST(MediaTools, ConcatProgramThatCannotStart) {
  TempDir tmp;
  write_file(tmp / "not-executable", "x");
  struct Case {
    std::string program;
    std::string expected;
  };
  const Case cases[] = {
      {(tmp / "missing").string(), "执行 ffmpeg 失败：No such file or directory (os error 2)（是否已安装 FFmpeg？）"},
      {(tmp / "not-executable").string(), "执行 ffmpeg 失败：Permission denied (os error 13)（是否已安装 FFmpeg？）"},
  };
  for (const auto& c : cases) {
    fs::path out = tmp / "o" / "out.mov";
    Answer a = call("ffmpeg_concat", {{"ffmpegPath", c.program}, {"inputs", {"a.mp4"}}, {"output", out.string()}});
    EXPECT_EQ(a.value, c.expected);
    EXPECT_FALSE(fs::exists(tmp / "o" / "out.concat.txt"));
  }
}

// The list never touches a file of the user's: not one named like it beside the output, and the
// inputs are safe from an output that names one of them.
TEST(MediaTools, ConcatLeavesTheUsersFilesAlone) {
  TempDir tmp;
  const fs::path tmp_dir = tmp / "system-tmp";
  fs::create_directories(tmp_dir);
  EnvVar tmpdir("TMPDIR", tmp_dir.string());
  write_file(tmp / "out.concat.txt", "the user's notes");
  write_file(tmp / "a.mp4", "clip a");
  fs::create_symlink(tmp / "a.mp4", tmp / "link.mp4");
  for (const std::string& program : {recording_ffmpeg(tmp, 0).string(), (tmp / "missing").string()}) {
    Answer a = call("ffmpeg_concat", {{"ffmpegPath", program}, {"inputs", {(tmp / "a.mp4").string()}}, {"output", (tmp / "out.mp4").string()}});
    EXPECT_EQ(test::read_file(tmp / "out.concat.txt"), "the user's notes") << program;
    EXPECT_TRUE(fs::is_empty(tmp_dir)) << program;  // removed whether or not the program ran
  }
  fs::remove_all(tmp / "rec");
  fs::path prog = recording_ffmpeg(tmp, 0);
  for (const fs::path& output : {tmp / "a.mp4", tmp / "link.mp4", tmp / "." / "a.mp4"}) {
    Answer a = call("ffmpeg_concat", {{"ffmpegPath", prog.string()}, {"inputs", {"/x/b.mp4", (tmp / "a.mp4").string()}}, {"output", output.string()}});
    EXPECT_FALSE(a.ok) << output;
    EXPECT_EQ(a.value, "拼接失败：输出文件不能是输入文件：" + output.string());
    Answer c = call("ffmpeg_compose", {{"ffmpegPath", prog.string()}, {"video", (tmp / "link.mp4").string()}, {"audio", "/x/b.m4a"}, {"output", output.string()}});
    EXPECT_EQ(c.value, "成片合成失败：输出文件不能是输入文件：" + output.string());
  }
  EXPECT_FALSE(fs::exists(tmp / "rec"));  // never ran
  EXPECT_EQ(test::read_file(tmp / "a.mp4"), "clip a");
}

TEST(MediaTools, ComposeArguments) {
  TempDir tmp;
  fs::path prog = recording_ffmpeg(tmp, 0);
  fs::path out = tmp / "made" / "here" / "final.mp4";
  const std::string tail = "-map\n0:v:0\n-map\n1:a:0\n-shortest\n-y\nfile:" + out.string() + "\n";
  const std::string head = "-i\nfile:/v.mp4\n-i\nfile:/a.wav\n";
  // Relative paths are made absolute against the working folder (which holds no ' : = \ here).
  const std::string cwd = fs::current_path().string();
  struct Case {
    Json subtitle;
    std::string middle;
  };
  const Case cases[] = {
      {nullptr, "-c:v\ncopy\n-c:a\naac\n"},
      {"", "-c:v\ncopy\n-c:a\naac\n"},
      {" \t", "-c:v\ncopy\n-c:a\naac\n"},
      {"/subs/a.srt", "-vf\nsubtitles='file\\:/subs/a.srt':force_style='FontName=Microsoft YaHei'\n-c:v\nlibx264\n-c:a\naac\n"},
      {"/subs/a.srt ", "-vf\nsubtitles='file\\:/subs/a.srt\\ ':force_style='FontName=Microsoft YaHei'\n-c:v\nlibx264\n-c:a\naac\n"},
      {" /subs/a.srt",
       "-vf\nsubtitles='file\\:" + cwd + "/ /subs/a.srt':force_style='FontName=Microsoft YaHei'\n-c:v\nlibx264\n-c:a\naac\n"},
      {"C:\\subs\\it's.srt", "-vf\nsubtitles='file\\:" + cwd +
                                 "/C\\:\\\\subs\\\\it\\'\\''s.srt':force_style='FontName=Microsoft YaHei'\n-c:v\nlibx264\n-c:a\naac\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subtitle.dump());
    Json args = {{"ffmpegPath", prog.string()}, {"video", "/v.mp4"}, {"audio", "/a.wav"}};
    args["subtitle"] = c.subtitle;
    args["output"] = out.string();
    Answer a = call("ffmpeg_compose", args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, out.string());
    EXPECT_EQ(test::read_file(tmp / "rec" / "argv"), head + c.middle + tail);
  }
  // Without the subtitle key at all.
  Answer a = call("ffmpeg_compose", {{"video", "/v.mp4"}, {"audio", "/a.wav"}, {"output", out.string()}, {"ffmpegPath", prog.string()}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(test::read_file(tmp / "rec" / "argv"), head + "-c:v\ncopy\n-c:a\naac\n" + tail);

  // The output's folders are made even when the run then fails.
  fs::path failing = recording_ffmpeg(tmp, 2, "Invalid data found\n");
  fs::path out2 = tmp / "fresh" / "dir" / "x.mp4";
  Answer f = call("ffmpeg_compose", {{"ffmpegPath", failing.string()}, {"video", "v"}, {"audio", "a"}, {"output", out2.string()}});
  EXPECT_EQ(f.value, "成片合成失败：Invalid data found");
  EXPECT_TRUE(fs::is_directory(tmp / "fresh" / "dir"));
}

TEST(MediaTools, NoisyFailingProgramDoesNotHang) {
  TempDir tmp;
  // Several megabytes on both streams, interleaved, then a failure.
  fs::path prog = write_script(tmp / "noisy",
                               "i=0\nwhile [ $i -lt 40 ]; do\n"
                               "  head -c 200000 /dev/zero | tr '\\0' o\n"
                               "  head -c 200000 /dev/zero | tr '\\0' e >&2\n"
                               "  echo >&2\n"
                               "  i=$((i+1))\ndone\n"
                               "echo 'last words' >&2\nexit 3\n");
  Answer a = call("ffmpeg_concat", {{"ffmpegPath", prog.string()}, {"inputs", {"a.mp4"}}, {"output", (tmp / "o.mp4").string()}});
  ASSERT_FALSE(a.ok);
  std::string text = a.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("拼接失败："));
  EXPECT_TRUE(text.ends_with("\nlast words"));
  EXPECT_EQ(lines_of(text).size(), 8u);
  Answer c = call("ffmpeg_compose", {{"ffmpegPath", prog.string()}, {"video", "v"}, {"audio", "a"}, {"output", (tmp / "c.mp4").string()}});
  EXPECT_TRUE(c.value.get<std::string>().starts_with("成片合成失败："));
}

// The driver run on one invocation, with the peak resident memory of its process.
struct MeasuredRun {
  Json answer;
  long peak_kib = 0;
};

MeasuredRun drive_measured(const TempDir& tmp, const Json& invocation) {
  write_file(tmp / "call.jsonl", invocation.dump() + "\n");
  const std::string in = (tmp / "call.jsonl").string(), out = (tmp / "answer.jsonl").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = QV_INVOKE_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  MeasuredRun run;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start the driver: " << rc;
    return run;
  }
  int status = 0;
  rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  run.peak_kib = usage.ru_maxrss;
  std::vector<std::string> lines = lines_of(test::read_file(out));
  if (lines.empty()) ADD_FAILURE() << "no answer";
  else run.answer = Json::parse(lines.back());
  return run;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// However much a program prints, the driver keeps only what the answer uses: the first line of the
// version output, cut to 1 KiB, and the last 8 lines of standard error, each cut to 4 KiB. Its peak
// memory stays near that of a quiet run.
TEST(MediaTools, OutputWithoutEndCostsNoMemory) {
  TempDir tmp;
  const fs::path out = tmp / "out.mp4";
  auto invocation = [&](const std::string& cmd, const fs::path& program) {
    Json args;
    if (cmd == "ffmpeg_probe") args = {{"customPath", program.string()}};
    else if (cmd == "ffmpeg_concat") args = {{"ffmpegPath", program.string()}, {"inputs", {"a.mp4"}}, {"output", out.string()}};
    else args = {{"ffmpegPath", program.string()}, {"video", "v.mp4"}, {"audio", "a.m4a"}, {"output", out.string()}};
    return Json{{"id", 1}, {"cmd", cmd}, {"args", args}};
  };
  // What the answer says: the version of a probe, the failure text of the others.
  auto said = [](const Json& answer) -> std::string {
    if (answer.contains("err")) return answer["err"].get<std::string>();
    if (answer["ok"].is_object()) return answer["ok"]["version"].get<std::string>();
    return answer.dump();
  };
  long quiet = 0;
  for (const auto& [cmd, body] : {std::pair<std::string, std::string>{"ffmpeg_probe", "echo 'ffmpeg version 1'\n"},
                                  {"ffmpeg_concat", "echo 'bad' >&2\nexit 1\n"}}) {
    MeasuredRun run = drive_measured(tmp, invocation(cmd, write_script(tmp / "quiet", body)));
    ASSERT_TRUE(run.answer.contains("id")) << run.answer;
    quiet = std::max(quiet, run.peak_kib);
  }

  const std::string warning = "Non-monotonic DTS; previous: 12";  // 31 bytes and a line feed: 32
  struct Case {
    std::string label;
    std::string cmd;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"64 MiB on one line", "ffmpeg_probe", "head -c 67108864 /dev/zero | tr '\\0' v\n", std::string(1024, 'v')},
      {"a version line, then 64 MiB", "ffmpeg_probe", "echo ' ffmpeg version 9.9 '\nhead -c 67108864 /dev/zero\n",
       "ffmpeg version 9.9"},
      {"a long line cut inside a character", "ffmpeg_probe", "yes 版 | tr -d '\\n' | head -c 3000\n", repeated("版", 341)},
      {"32 MiB of warnings", "ffmpeg_concat",
       "yes '" + warning + "' | head -c 33554432 >&2\necho 'last words' >&2\nexit 1\n",
       "拼接失败：" + repeated(warning + "\n", 7) + "last words"},
      {"32 MiB on one line", "ffmpeg_concat", "head -c 33554432 /dev/zero | tr '\\0' e >&2\nexit 1\n",
       "拼接失败：" + std::string(4096, 'e')},
      // 4096 bytes end one byte into a character, which goes.
      {"32 MiB of characters", "ffmpeg_compose", "yes 错 | tr -d '\\n' | head -c 33554430 >&2\nexit 2\n",
       "成片合成失败：" + repeated("错", 1365)},
      {"long lines", "ffmpeg_concat",
       "i=0\nwhile [ $i -lt 20 ]; do printf '%s ' $i; head -c 10000 /dev/zero | tr '\\0' x; echo; i=$((i+1)); done >&2\n"
       "exit 1\n",
       [] {
         std::string text = "拼接失败：";
         for (int i = 12; i < 20; ++i) text += std::to_string(i) + " " + std::string(4093, 'x') + (i < 19 ? "\n" : "");
         return text;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MeasuredRun run = drive_measured(tmp, invocation(c.cmd, write_script(tmp / "flood", c.body)));
    EXPECT_EQ(said(run.answer), c.expected);
    EXPECT_LT(run.peak_kib - quiet, 40 * 1024) << "peak " << run.peak_kib << " KiB against " << quiet << " KiB quiet";
  }
}

// The pid a script wrote into a file, once it is there.
pid_t pid_in(const fs::path& file) {
  std::string text = test::read_file(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Whether a process runs (an ended one may linger unreaped: that is not running).
bool still_running(pid_t pid) {
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// A program that leaves a process behind holding its output (a wrapper that starts a daemon, say)
// has ended when it exits: the command answers with what it printed, while that process still runs.
// Both ways of noticing the end are run: the child's pidfd, and where none can be opened, its
// state asked a few times a second.
TEST(MediaTools, AProcessLeftBehindDoesNotHoldTheCommand) {
  TempDir tmp;
  const fs::path pid_file = tmp / "left-behind.pid";
  const std::string remember = "echo $! > '" + pid_file.string() + "'\n";
  const fs::path out = tmp / "out.mp4";
  struct Case {
    std::string label;
    std::string cmd;
    std::string body;
    Json expected;  // the answer's value
    bool ok;
    bool still_runs;  // the process left behind runs on after the answer
  };
  const Case cases[] = {
      {"a sleeper", "ffmpeg_probe", "sleep 120 &\n" + remember + "echo 'ffmpeg version bg'\n",
       {{"available", true}, {"version", "ffmpeg version bg"}}, true, true},
      {"one that writes on", "ffmpeg_probe",
       "echo 'ffmpeg version busy'\n(i=0; while [ $i -lt 1000000 ]; do echo noise; echo noise >&2; i=$((i+1)); done) &\n" + remember,
       {{"available", true}, {"version", "ffmpeg version busy"}}, true, false},
      {"a sleeper after a failure", "ffmpeg_concat", "sleep 120 &\n" + remember + "echo 'bad input' >&2\nexit 1\n",
       "拼接失败：bad input", false, true},
      {"a sleeper after a success", "ffmpeg_compose", "sleep 120 &\n" + remember + "exit 0\n", out.string(), true, true},
  };
  struct PollingOff {
    ~PollingOff() { poll_for_child_exit_for_testing(false); }
  } polling_off;
  for (const bool polling : {false, true}) {
    poll_for_child_exit_for_testing(polling);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (polling ? " (state asked)" : " (pidfd)"));
      fs::remove(pid_file);
      const fs::path program = write_script(tmp / "leaves", c.body);
      Json args;
      if (c.cmd == "ffmpeg_probe") args = {{"customPath", program.string()}};
      else if (c.cmd == "ffmpeg_concat") args = {{"ffmpegPath", program.string()}, {"inputs", {"a.mp4"}}, {"output", out.string()}};
      else args = {{"ffmpegPath", program.string()}, {"video", "v.mp4"}, {"audio", "a.m4a"}, {"output", out.string()}};
      auto pending = std::async(std::launch::async, [&] { return call(c.cmd, args); });
      // The script ends at once; an answer that waits for the process left behind fails here
      // (which then ends it, so that the call returns) rather than by the test's time limit.
      const bool answered = pending.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
      const pid_t left = pid_in(pid_file);
      EXPECT_TRUE(answered) << "no answer 15 s after the program ended: the call waits for the process it left behind";
      ASSERT_GT(left, 0);
      if (c.still_runs && answered) EXPECT_TRUE(still_running(left)) << "the answer came only once the process left behind had ended";
      ::kill(left, SIGKILL);
      Answer a = pending.get();
      if (!answered) return;  // the cases after it would only wait the same way
      EXPECT_EQ(a.ok, c.ok) << a.value;
      if (c.cmd == "ffmpeg_probe") {
        EXPECT_EQ(a.value["available"], c.expected["available"]);
        EXPECT_EQ(a.value["version"], c.expected["version"]);
      } else {
        EXPECT_EQ(a.value, c.expected);
      }
    }
  }
}

// A list that cannot be written (a full temporary folder: a small file system of a mount
// namespace of the driver's own) fails the command and leaves nothing there, run after run.
TEST(MediaTools, AListThatCannotBeWrittenLeavesNothing) {
  TempDir tmp;
  const fs::path disk = tmp / "disk";
  fs::create_directories(disk);
  const fs::path prog = recording_ffmpeg(tmp, 0);
  std::string calls;
  for (int id = 1; id <= 3; ++id) {
    calls += Json{{"id", id}, {"cmd", "ffmpeg_concat"},
                  {"args", {{"ffmpegPath", prog.string()}, {"inputs", {"a.mp4", "b.mp4"}}, {"output", (tmp / "o.mp4").string()}}}}
                 .dump() + "\n";
  }
  write_file(tmp / "calls.jsonl", calls);
  const std::string script = "mount -t tmpfs -o size=64k,mode=0700 tmpfs '" + disk.string() + "' || exit 99\n"
                             "head -c 1048576 /dev/zero > '" + disk.string() + "/filler' 2>/dev/null\n"
                             "TMPDIR='" + disk.string() + "' timeout 120 '" QV_INVOKE_PATH "' < '" +
                             (tmp / "calls.jsonl").string() + "' > '" + (tmp / "answers.jsonl").string() + "' || exit 98\n"
                             "ls -A '" + disk.string() + "' > '" + (tmp / "left.txt").string() + "'\n";
  test::OwnMountsRun run = test::run_with_own_mounts(script);
  if (!run.skip.empty()) GTEST_SKIP() << "cannot mount a small tmpfs in a mount namespace of the test's own: " << run.skip;
  ASSERT_TRUE(run.result.success()) << run.result.status_text() << " " << run.result.err;
  std::vector<std::string> answers = lines_of(test::read_file(tmp / "answers.jsonl"));
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& line : answers) {
    EXPECT_EQ(Json::parse(line)["err"], "写拼接列表失败：No space left on device (os error 28)") << line;
  }
  EXPECT_EQ(test::read_file(tmp / "left.txt"), "filler\n");
  EXPECT_FALSE(fs::exists(tmp / "rec"));  // never ran
}

// Real ffmpeg from here on: clips are generated for each test.
void make_clip(const fs::path& out, double seconds, int frequency) {
  test::run_ok({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                "testsrc=size=160x120:rate=10:duration=" + std::to_string(seconds), "-f", "lavfi", "-i",
                "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds), "-c:v",
                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-y", out.string()});
}

double duration_of(const fs::path& media) {
  std::string out = test::run_ok({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                  "default=noprint_wrappers=1:nokey=1", media.string()});
  return std::stod(out);
}

std::string video_codec_of(const fs::path& media) {
  std::string out = test::run_ok({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1", media.string()});
  return std::string(out.substr(0, out.find('\n')));
}

TEST(MediaTools, RealConcat) {
  TempDir tmp;
  fs::path a = tmp / "it's here" / "a.mp4";
  fs::path b = tmp / "b.mp4";
  fs::create_directories(a.parent_path());
  make_clip(a, 1.0, 440);
  make_clip(b, 1.0, 660);
  fs::path out = tmp / "out" / "joined.mp4";
  Answer r = call("ffmpeg_concat", {{"ffmpegPath", nullptr}, {"inputs", {a.string(), b.string()}}, {"output", out.string()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_NEAR(duration_of(out), 2.0, 0.25);
  EXPECT_FALSE(fs::exists(tmp / "out" / "joined.concat.txt"));

  Answer bad = call("ffmpeg_concat", {{"inputs", {(tmp / "none.mp4").string()}}, {"output", (tmp / "bad.mp4").string()}});
  ASSERT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("拼接失败：")) << bad.value;
  EXPECT_NE(bad.value.get<std::string>().find("none.mp4"), std::string::npos) << bad.value;
}

// Relative clips are found beside the output, through the driver run from an unrelated working
// folder that holds clips of the same names; an output that is one of them is refused.
TEST(MediaTools, RelativeConcatInputsLieBesideTheOutput) {
  TempDir tmp;
  const fs::path clips = tmp / "clips", work = tmp / "work";
  fs::create_directories(clips);
  fs::create_directories(work);
  make_clip(clips / "a.mp4", 1.0, 440);
  make_clip(clips / "b.mp4", 1.0, 660);
  make_clip(clips / "clip.mp4", 1.0, 550);
  write_file(work / "a.mp4", "not a clip");
  write_file(work / "b.mp4", "not a clip");
  const std::string clip_before = test::read_file(clips / "clip.mp4");
  // The temporary folder, where the list is written, is the clips' folder too.
  EnvVar tmpdir("TMPDIR", clips.string());
  auto line = [](int id, const Json& inputs, const fs::path& output) {
    return Json{{"id", id}, {"cmd", "ffmpeg_concat"}, {"args", {{"inputs", inputs}, {"output", output.string()}}}}.dump() + "\n";
  };
  write_file(tmp / "in.jsonl", line(1, {"a.mp4", "b.mp4"}, clips / "joined.mp4") +
                                   line(2, {"clip.mp4", "clip.mp4"}, clips / "clip.mp4") +
                                   line(3, {"../clips/a.mp4", "b.mp4"}, work / ".." / "clips" / "again.mp4"));
  std::vector<std::string> out = lines_of(test::run_ok(
      {"/bin/sh", "-c", "cd \"$2\" && exec \"$0\" < \"$1\"", QV_INVOKE_PATH, (tmp / "in.jsonl").string(), work.string()}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Json::parse(out[0]), (Json{{"id", 1}, {"ok", (clips / "joined.mp4").string()}}));
  EXPECT_NEAR(duration_of(clips / "joined.mp4"), 2.0, 0.25);
  EXPECT_EQ(Json::parse(out[1]), (Json{{"id", 2}, {"err", "拼接失败：输出文件不能是输入文件：" + (clips / "clip.mp4").string()}}));
  EXPECT_TRUE(test::read_file(clips / "clip.mp4") == clip_before) << "clip.mp4 was overwritten";
  EXPECT_EQ(Json::parse(out[2])["ok"], (work / ".." / "clips" / "again.mp4").string()) << out[2];
  EXPECT_NEAR(duration_of(clips / "again.mp4"), 2.0, 0.25);
}

// A loopback port that listens and is never expected to be reached.
class Listener {
 public:
  Listener() : fd_(listen_loopback()), port_(bound_port(fd_)) {
    // Asked without waiting: was_reached only looks at what is already queued.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // A connection made at any time before is waiting to be accepted.
  bool was_reached() const {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Relative names that ffmpeg would take for options ("-version", "-h") or for addresses
// ("pipe:1.mkv", "tcp://...") are local files, as inputs, subtitles and outputs alike: made from
// the working folder through the driver, with a listener on the named port that nothing reaches.
TEST(MediaTools, OptionAndAddressLikeNamesAreLocalFiles) {
  TempDir tmp;
  Listener listener;
  const fs::path work = tmp / "work";
  const std::string host = "127.0.0.1:" + std::to_string(listener.port());
  const std::string tcp = "tcp://" + host + "/";
  const fs::path tcp_dir = work / "tcp:" / host;  // where "tcp://<host>/x" lies, relative to work
  fs::create_directories(tcp_dir);
  make_clip(tcp_dir / "v.mp4", 1.0, 440);
  make_clip(work / "-h.mp4", 1.0, 660);
  test::run_ok({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
                "-c:a", "aac", "-y", (work / "pipe:0.m4a").string()});
  write_file(tcp_dir / "s.srt", "1\n00:00:00,000 --> 00:00:01,000\nsubtitle\n");

  struct Case {
    std::string cmd;
    Json args;
    std::string made;      // the file the command creates, relative to work; "" for a failure
    std::string failure;   // the failure's prefix
  };
  const Case cases[] = {
      {"ffmpeg_compose", {{"video", tcp + "v.mp4"}, {"audio", "pipe:0.m4a"}, {"output", "pipe:1.mkv"}}, "pipe:1.mkv", ""},
      {"ffmpeg_compose",
       {{"video", "-h.mp4"}, {"audio", "pipe:0.m4a"}, {"subtitle", tcp + "s.srt"}, {"output", tcp + "out.mkv"}},
       "tcp:/" + host + "/out.mkv", ""},
      {"ffmpeg_concat", {{"inputs", {"-h.mp4", tcp + "v.mp4"}}, {"output", "-version.mkv"}}, "-version.mkv", ""},
      // Without an extension ffmpeg cannot choose a format: the run fails and names the file.
      {"ffmpeg_concat", {{"inputs", {"-h.mp4"}}, {"output", "-version"}}, "", "拼接失败："},
      {"ffmpeg_compose", {{"video", "-h.mp4"}, {"audio", "pipe:0.m4a"}, {"output", "-h"}}, "", "成片合成失败："},
  };
  std::string lines;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    lines += Json{{"id", i}, {"cmd", cases[i].cmd}, {"args", cases[i].args}}.dump() + "\n";
  write_file(tmp / "in.jsonl", lines);
  std::vector<std::string> out = lines_of(test::run_ok({"/bin/sh", "-c", "cd \"$2\" && exec timeout 300 \"$0\" < \"$1\"",
                                                        QV_INVOKE_PATH, (tmp / "in.jsonl").string(), work.string()}));
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args.dump());
    Json answer = Json::parse(out[i]);
    if (!c.made.empty()) {
      ASSERT_TRUE(answer.contains("ok")) << answer;
      EXPECT_EQ(answer["ok"], c.args["output"]);  // the output as given
      std::error_code ec;
      EXPECT_GT(fs::file_size(work / c.made, ec), 0u) << ec.message();
    } else {
      ASSERT_TRUE(answer.contains("err")) << answer;
      const std::string err = answer["err"].get<std::string>();
      EXPECT_TRUE(err.starts_with(c.failure)) << err;
      EXPECT_NE(err.find("file:" + (work / c.args["output"].get<std::string>()).string()), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(work / c.args["output"].get<std::string>()));
    }
  }
  EXPECT_NEAR(duration_of(work / "pipe:1.mkv"), 1.0, 0.25);
  EXPECT_EQ(video_codec_of(tcp_dir / "out.mkv"), "h264");  // re-encoded with the subtitle burned in
  EXPECT_NEAR(duration_of(work / "-version.mkv"), 2.0, 0.25);
  EXPECT_FALSE(listener.was_reached());
}

TEST(MediaTools, RealComposeReachesSubtitlesInAwkwardFolders) {
  TempDir tmp;
  fs::path video = tmp / "v.mp4";
  make_clip(video, 1.0, 440);
  fs::path audio = tmp / "a.m4a";
  test::run_ok({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
                "-c:a", "aac", "-y", audio.string()});
  fs::path plain = tmp / "plain.mp4";
  Answer without = call("ffmpeg_compose", {{"video", video.string()}, {"audio", audio.string()}, {"output", plain.string()}});
  ASSERT_TRUE(without.ok) << without.value;
  EXPECT_NEAR(duration_of(plain), 1.0, 0.25);

  const std::string srt = "1\n00:00:00,000 --> 00:00:01,000\n字幕测试 subtitle\n";
  const std::vector<std::string> folders = {"it's: a=b", "back\\slash", "[x],y;z", "q'\\:'=,"};
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    fs::path sub = tmp / folder / "sub.srt";
    write_file(sub, srt);
    fs::path out = tmp / folder / "out.mp4";
    Answer r = call("ffmpeg_compose", {{"ffmpegPath", "ffmpeg"}, {"video", video.string()}, {"audio", audio.string()},
                                       {"subtitle", sub.string()}, {"output", out.string()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, out.string());
    EXPECT_EQ(video_codec_of(out), "h264");
  }
  // A subtitle file name with a space at its end.
  fs::path trailing = tmp / "it's: a=b" / "sub.srt ";
  write_file(trailing, srt);
  Answer r = call("ffmpeg_compose", {{"video", video.string()}, {"audio", audio.string()}, {"subtitle", trailing.string()},
                                     {"output", (tmp / "t.mp4").string()}});
  EXPECT_TRUE(r.ok) << r.value;
  // A missing subtitle file makes the run fail with ffmpeg's own words.
  Answer missing = call("ffmpeg_compose", {{"video", video.string()}, {"audio", audio.string()},
                                           {"subtitle", (tmp / "nope.srt").string()}, {"output", (tmp / "m.mp4").string()}});
  ASSERT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value.get<std::string>().starts_with("成片合成失败：")) << missing.value;
}

}  // namespace
}  // namespace qv
