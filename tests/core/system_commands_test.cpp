/*
 * Calls the system commands inside the test process and checks their answers, their exact error
 * texts and what they leave on disk. Tests that would open something use OpenerFixture, which
 * replaces the system opener with a shell script that logs how it was called and exits with a
 * status the test picks. That opener setting is shared by the whole process, so the fixture puts
 * the usual one back after each test. Installer tests also pass a TestApp, whose recorded exit
 * codes show whether the command asked the app to quit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "system_commands.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, which log() relies on when the opener has not run.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces earlier contents, and the file is closed when the statement ends, so a command called
// next sees all of it. Missing parent folders are not created.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A stand-in opener that records its arguments and exits with the status in OPENER_STATUS.
class OpenerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() / "opener.log";
    script_ = dir_.path() / "opener.sh";
    // Each run appends one line, the argument count and the first argument: a call with /tmp logs
    // "1:/tmp". The exit status is read from the file "status" beside the script, or is 0 while
    // that file does not exist.
    write_file(script_, "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '" + log_.string() +
                            "'\nexit $(cat '" + (dir_.path() / "status").string() + "' 2>/dev/null || echo 0)\n");
    // The script needs the execute bit, or it could not be started as a program.
    fs::permissions(script_, fs::perms::owner_all);
    set_system_opener_for_testing(script_.string());
  }
  void TearDown() override { set_system_opener_for_testing("/usr/bin/xdg-open"); }
  // The script reads the status anew on each run, so a test can change it between calls.
  void set_status(int s) { write_file(dir_.path() / "status", std::to_string(s)); }
  std::string log() { return read_file(log_); }

  TempDir dir_;
  fs::path log_, script_;
};

TEST(SystemCommands, StatFile) {
  TempDir dir;
  write_file(dir.path() / "a.bin", std::string(1234, 'x'));
  fs::create_symlink(dir.path() / "a.bin", dir.path() / "link");
  EXPECT_EQ(call("stat_file", {{"path", (dir.path() / "a.bin").string()}}).value, 1234);
  // A link is measured by its target.
  EXPECT_EQ(call("stat_file", {{"path", (dir.path() / "link").string()}}).value, 1234);
  Answer missing = call("stat_file", {{"path", (dir.path() / "nope").string()}});
  EXPECT_FALSE(missing.ok);
  // Error texts are a Chinese prefix naming the failed step, then the system's message and errno.
  EXPECT_EQ(missing.value, "读取文件信息失败：No such file or directory (os error 2)");
  // A bare number, not an object.
  EXPECT_TRUE(call("stat_file", {{"path", dir.path().string()}}).value.is_number_unsigned());
}

TEST(SystemCommands, CopyFile) {
  TempDir dir;
  fs::path src = dir.path() / "src.txt";
  write_file(src, "hello");
  ::chmod(src.c_str(), 0640);
  // Neither "a" nor "b" exists yet, so the copy has to create both.
  fs::path dest = dir.path() / "a" / "b" / "c.txt";
  Answer a = call("copy_file", {{"src", src.string()}, {"dest", dest.string()}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, dest.string());
  EXPECT_EQ(read_file(dest), "hello");
  struct stat st {};
  ::stat(dest.c_str(), &st);
  // The permission bits follow the source. The mask drops the file type bits that st_mode also
  // holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Copying onto an existing, longer file replaces it entirely.
  write_file(dest, "a much longer earlier content");
  // Without truncation, the tail of the longer text would remain after "hello".
  ASSERT_TRUE(call("copy_file", {{"src", src.string()}, {"dest", dest.string()}}).ok);
  EXPECT_EQ(read_file(dest), "hello");

  // Copying a file onto itself (directly or through a link) keeps its contents.
  fs::create_symlink(src, dir.path() / "src-link");
  // Three spellings of one file: the path itself, a symbolic link and a path through ".". Emptying
  // the destination before reading the source would lose the contents in each case.
  for (const fs::path& same : {src, dir.path() / "src-link", dir.path() / "." / "src.txt"}) {
    SCOPED_TRACE(same.string());
    Answer self = call("copy_file", {{"src", src.string()}, {"dest", same.string()}});
    ASSERT_TRUE(self.ok) << self.value;
    EXPECT_EQ(read_file(src), "hello");
  }

  Answer missing = call("copy_file", {{"src", (dir.path() / "nope").string()}, {"dest", dest.string()}});
  EXPECT_EQ(missing.value, "复制失败：No such file or directory (os error 2)");
  // A parent that is a file cannot be created.
  Answer blocked = call("copy_file", {{"src", src.string()}, {"dest", (src / "x" / "y").string()}});
  // The source is a regular file, so no folder can be made beneath it. The prefix shows that the
  // folder step failed, not the copy.
  EXPECT_EQ(blocked.value, "创建目录失败：Not a directory (os error 20)");
}

TEST(SystemCommands, EnsureDir) {
  TempDir dir;
  // A path of blanks only is refused just like an empty one.
  EXPECT_EQ(call("ensure_dir", {{"path", "   "}}).value, "目录路径为空");
  EXPECT_EQ(call("ensure_dir", {{"path", ""}}).value, "目录路径为空");
  fs::path deep = dir.path() / "x" / "y" / "z";
  Answer a = call("ensure_dir", {{"path", deep.string()}});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(call("ensure_dir", {{"path", deep.string()}}).ok);  // existing folder is fine
  write_file(dir.path() / "file", "");
  // An existing folder is accepted, but a regular file of that name is an error.
  EXPECT_EQ(call("ensure_dir", {{"path", (dir.path() / "file").string()}}).value,
            "创建目录失败：File exists (os error 17)");
}

TEST(SystemCommands, SaveBytesAs) {
  TempDir dir;
  fs::path dest = dir.path() / "new" / "out.bin";
  Answer a = call("save_bytes_as", {{"dest", dest.string()}, {"data", Json::array({0, 1, 255})}});
  ASSERT_TRUE(a.ok) << a.value;
  // The length is given because the literal starts with a NUL and would otherwise make an empty
  // string.
  EXPECT_EQ(read_file(dest), std::string("\x00\x01\xff", 3));
  // Saving no bytes over the three-byte file must cut it to zero length.
  ASSERT_TRUE(call("save_bytes_as", {{"dest", dest.string()}, {"data", Json::array()}}).ok);
  EXPECT_EQ(fs::file_size(dest), 0u);
  Answer into_dir = call("save_bytes_as", {{"dest", dir.path().string()}, {"data", Json::array({1})}});
  EXPECT_EQ(into_dir.value, "写入失败：Is a directory (os error 21)");
}

TEST(SystemCommands, PathsWithNulAreRefusedNotTruncated) {
  TempDir dir;
  const std::string cut = (dir.path() / "a").string();
  // System calls stop at the NUL, so passing this on unchecked would act on "a" instead. The
  // explicit length keeps the NUL and the "/b" after it in the string.
  const std::string with_nul = cut + std::string("\0/b", 3);
  struct Case {
    const char* cmd;
    Json args;
    const char* expected;
  };
  // The wording depends on the command: file commands add the prefix of the step that failed,
  // run_installer reports the package as missing, and open_external gives the bare message.
  const Case cases[] = {
      {"stat_file", {{"path", with_nul}}, "读取文件信息失败：file name contained an unexpected NUL byte"},
      {"ensure_dir", {{"path", with_nul}}, "创建目录失败：file name contained an unexpected NUL byte"},
      {"save_bytes_as", {{"dest", with_nul}, {"data", Json::array({1})}}, "创建目录失败：file name contained an unexpected NUL byte"},
      {"copy_file", {{"src", with_nul}, {"dest", cut}}, "复制失败：file name contained an unexpected NUL byte"},
      {"run_installer", {{"path", with_nul}}, "安装包不存在，请重新下载"},
      {"open_external", {{"url", with_nul}}, "nul byte found in provided data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    Answer a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.expected);
    EXPECT_FALSE(fs::exists(cut));  // nothing was made under the cut-short name
  }
}

TEST_F(OpenerFixture, RevealAndOpen) {
  fs::path file = dir_.path() / "f.txt";
  write_file(file, "x");
  EXPECT_TRUE(call("reveal_path", {{"path", file.string()}}).ok);
  EXPECT_TRUE(call("reveal_path", {{"path", dir_.path().string()}}).ok);
  EXPECT_TRUE(call("open_external", {{"url", "https://example.com/a?b=c d"}}).ok);
  // Revealing a file opens the folder that holds it, and revealing a folder opens that folder,
  // hence the same line twice. The count of 1 for the URL shows that its space did not split it
  // into two arguments.
  EXPECT_EQ(log(), "1:" + dir_.path().string() + "\n1:" + dir_.path().string() + "\n1:https://example.com/a?b=c d\n");

  set_status(4);
  Answer failed = call("reveal_path", {{"path", "/nonexistent/path"}});
  // A failing opener is reported with its path, its argument and its exit status.
  EXPECT_EQ(failed.value, "Launcher \"" + script_.string() + "\" \"/nonexistent/path\" failed with exit status: 4");
}

TEST_F(OpenerFixture, RevealRefusesAPathWithNulInsteadOfOpeningItsFolder) {
  fs::path file = dir_.path() / "f.txt";
  write_file(file, "x");
  // Cut at the NUL, this would be the path of the existing f.txt, and its folder would open.
  Answer a = call("reveal_path", {{"path", file.string() + std::string("\0.txt", 5)}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "nul byte found in provided data");
  EXPECT_EQ(log(), "");  // the opener never ran
}

TEST_F(OpenerFixture, OpenerThatCannotStart) {
  set_system_opener_for_testing((dir_.path() / "missing-opener").string());
  // An opener that cannot be started gives the plain system error, not the launcher text used for
  // a non-zero exit.
  EXPECT_EQ(call("open_external", {{"url", "https://example.com"}}).value, "No such file or directory (os error 2)");
}

// The app may be told to quit only after the opener has succeeded, so the recorded exit codes must
// stay empty through the first two calls.
TEST_F(OpenerFixture, RunInstaller) {
  TestApp app;
  Answer missing = call("run_installer", {{"path", (dir_.path() / "nope.pkg").string()}}, &app);
  EXPECT_EQ(missing.value, "安装包不存在，请重新下载");
  EXPECT_TRUE(app.exit_codes.empty());
  // The missing package is noticed before the opener is started.
  EXPECT_EQ(log(), "");

  fs::path pkg = dir_.path() / "setup.deb";
  write_file(pkg, "pkg");
  set_status(1);
  EXPECT_FALSE(call("run_installer", {{"path", pkg.string()}}, &app).ok);
  EXPECT_TRUE(app.exit_codes.empty());  // the app keeps running when the opener fails

  set_status(0);
  Answer ok = call("run_installer", {{"path", pkg.string()}}, &app);
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.value.is_null());
  // Exactly one exit request was made, with code 0.
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});
}

}  // namespace
}  // namespace qv
