// Writes that replace a file (download_file, save_bytes_as, copy_file) and the library's writes:
// whole or not at all, under the file's own permissions, on a full disk and in parallel.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "media_test_util.hpp"
#include "test_app.hpp"

namespace qv {
namespace {

using test::FakeHttp;
using test::pattern;
using test::entries;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

Json bytes_json(const std::string& bytes) {
  Json a = Json::array();
  for (unsigned char c : bytes) a.push_back(static_cast<int>(c));
  return a;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The invoke driver run on `calls` (answered by id) by a shell script: `prepare` runs first and
// exits 99 when this machine cannot give the test what it needs (its error output then says why),
// `wrap` stands before the script (a program that runs it in another setting), and `after` runs
// once the driver ended.
struct DriverRun {
  std::string skip;  // why the setting could not be made, or ""
  std::map<int, Json> answers;
};

DriverRun run_driver(const TempDir& tmp, const std::vector<Json>& calls, const std::string& wrap,
                     const std::string& prepare = "", const std::string& after = "") {
  std::string lines;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json line = calls[i];
    line["id"] = i;
    lines += line.dump() + "\n";
  }
  write_file(tmp / "calls.jsonl", lines);
  // The driver's cache folder (where a write gathers what a folder that takes no new file gets) is
  // the test's own.
  write_file(tmp / "run.sh", "export XDG_CACHE_HOME='" + (tmp / "cache").string() + "'\n" + prepare + "\ntimeout 120 '" + std::string(QV_INVOKE_PATH) + "' < '" +
                                 (tmp / "calls.jsonl").string() + "' > '" + (tmp / "answers.jsonl").string() +
                                 "' || exit 98\n" + after + "\n");
  ProcessResult r = run_process({"/bin/sh", "-c", wrap + " /bin/sh '" + (tmp / "run.sh").string() + "'"});
  DriverRun out;
  if (r.exited && r.exit_code == 99) {
    out.skip = r.err;
    return out;
  }
  EXPECT_TRUE(r.success()) << r.err;
  std::string answers = read_file(tmp / "answers.jsonl");
  std::size_t start = 0;
  while (start < answers.size()) {
    std::size_t nl = answers.find('\n', start);
    Json a = Json::parse(answers.substr(start, nl - start));
    out.answers[a["id"].get<int>()] = a;
    start = nl == std::string::npos ? answers.size() : nl + 1;
  }
  return out;
}

std::string text_of(const Json& answer) {
  if (answer.contains("err")) return answer["err"].get<std::string>();
  if (!answer.contains("ok")) return "neither ok nor err: " + answer.dump();
  return "ok " + answer["ok"].dump();
}

// 30 downloads to one destination at once: every one succeeds, and the file ends as one whole
// body, with no temporary file left.
TEST(Transfer, ParallelDownloadsToOneDestination) {
  FakeHttp server;
  TempDir tmp;
  const fs::path dest = tmp / "same" / "file.bin";
  std::vector<std::future<Answer>> runs;
  for (int i = 0; i < 30; ++i) {
    const std::string url = server.url("/bytes/" + std::to_string(200000 + i));
    runs.push_back(std::async(std::launch::async, [url, dest] {
      return call("download_file", {{"url", url}, {"token", ""}, {"dest", dest.string()}});
    }));
  }
  for (auto& r : runs) {
    Answer a = r.get();
    EXPECT_TRUE(a.ok) << a.value;
  }
  const std::size_t size = fs::file_size(dest);
  EXPECT_GE(size, 200000u);
  EXPECT_LT(size, 200030u);
  EXPECT_TRUE(read_file(dest) == pattern(size)) << "the file is not one of the bodies";
  EXPECT_EQ(entries(tmp / "same"), std::vector<std::string>{"file.bin"});
}

// The file a symbolic link points to is replaced and the link stays; an existing file keeps its
// permission bits, a copy takes its source's.
TEST(SystemWrites, ReplacingKeepsLinksAndModes) {
  FakeHttp server;
  TempDir tmp;
  write_file(tmp / "src.bin", "copied");
  ::chmod((tmp / "src.bin").c_str(), 0640);
  struct Case {
    const char* cmd;
    Json args;  // "dest" is added
    std::string content;
    mode_t mode;  // of the file afterwards; the file starts with 0604
  };
  const Case cases[] = {
      {"download_file", {{"url", server.url("/bytes/5")}, {"token", ""}}, pattern(5), 0604},
      {"save_bytes_as", {{"data", {1, 2, 3}}}, "\x01\x02\x03", 0604},
      {"copy_file", {{"src", (tmp / "src.bin").string()}}, "copied", 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const fs::path dir = tmp / c.cmd;
    write_file(dir / "real.bin", "earlier contents");
    ::chmod((dir / "real.bin").c_str(), 0604);
    fs::create_symlink("real.bin", dir / "link.bin");
    Json args = c.args;
    args["dest"] = (dir / "link.bin").string();
    Answer a = call(c.cmd, args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    EXPECT_EQ(read_file(dir / "real.bin"), c.content);
    EXPECT_EQ(mode_of(dir / "real.bin"), c.mode);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"link.bin", "real.bin"}));
  }
}

// A target the user may not write is refused with the system's text and left as it was; a
// writable target in a folder that takes no new file is written in place (also in a sticky folder
// where another user's file cannot be replaced). Run without root's privileges over the files: as
// root, the driver runs in a user namespace of its own, where the files' owner is not mapped.
TEST(SystemWrites, PermissionsOfTheTargetDecide) {
  FakeHttp server;
  TempDir tmp;
  const bool root = ::geteuid() == 0;
  const fs::path open_dir = tmp / "open", locked = tmp / "locked", sticky = tmp / "sticky";
  fs::create_directories(open_dir);
  fs::create_directories(locked);
  write_file(tmp / "src.bin", "copied");
  struct Command {
    const char* suffix;
    const char* cmd;
    Json args;  // "dest" is added
    std::string content;
    const char* prefix;  // of its failure texts
  };
  const Command commands[] = {
      {"d", "download_file", {{"url", server.url("/bytes/5")}, {"token", ""}}, pattern(5), ""},
      {"s", "save_bytes_as", {{"data", {1, 2, 3}}}, "\x01\x02\x03", "写入失败："},
      {"c", "copy_file", {{"src", (tmp / "src.bin").string()}}, "copied", "复制失败："},
  };
  struct Target {
    fs::path dir;
    std::string stem;
    mode_t mode;  // 0: the file does not exist
    bool written;
  };
  std::vector<Target> targets = {
      {open_dir, "read-only", 0444, false},
      {locked, "writable", 0666, true},
      {locked, "new", 0, false},
  };
  for (const auto& t : targets)
    for (const auto& c : commands)
      if (t.mode != 0) {
        write_file(t.dir / (t.stem + "-" + c.suffix + ".bin"), "earlier contents");
        ::chmod((t.dir / (t.stem + "-" + c.suffix + ".bin")).c_str(), t.mode);
      }
  ::chmod(locked.c_str(), 0555);
  if (root) {
    // Another user's files in a sticky folder of theirs open to all.
    fs::create_directories(sticky);
    for (const auto& c : commands) {
      fs::path f = sticky / (std::string("theirs-") + c.suffix + ".bin");
      write_file(f, "earlier contents");
      ::chmod(f.c_str(), 0666);
      ASSERT_EQ(::chown(f.c_str(), 4321, 4321), 0);
    }
    ::chmod(sticky.c_str(), 01777);
    ASSERT_EQ(::chown(sticky.c_str(), 4321, 4321), 0);
    targets.push_back({sticky, "theirs", 0666, true});
  }

  std::vector<Json> calls;
  for (const auto& t : targets) {
    for (const auto& c : commands) {
      Json args = c.args;
      args["dest"] = (t.dir / (t.stem + "-" + c.suffix + ".bin")).string();
      calls.push_back({{"cmd", c.cmd}, {"args", args}});
    }
  }
  const std::string wrap = root ? "unshare --user" : "";
  DriverRun run = run_driver(tmp, calls, wrap, root ? "[ \"$(id -u)\" != 0 ] || { echo 'still root' >&2; exit 99; }" : "");
  if (!run.skip.empty()) GTEST_SKIP() << "cannot run without root's privileges over the files: " << run.skip;

  std::size_t i = 0;
  for (const auto& t : targets) {
    for (const auto& c : commands) {
      const fs::path file = t.dir / (t.stem + "-" + c.suffix + ".bin");
      SCOPED_TRACE(file.string());
      const Json& answer = run.answers[static_cast<int>(i++)];
      if (t.written) {
        EXPECT_TRUE(answer.contains("ok") && !answer.contains("err")) << answer;
        EXPECT_EQ(read_file(file), c.content);
      } else {
        EXPECT_EQ(text_of(answer), std::string(c.prefix) + "Permission denied (os error 13)");
        if (t.mode != 0) {
          EXPECT_EQ(read_file(file), "earlier contents");
          EXPECT_EQ(mode_of(file), t.mode);
        } else {
          EXPECT_FALSE(fs::exists(file));
        }
      }
    }
  }
  if (root) {
    struct stat st {};
    ::stat((sticky / "theirs-d.bin").c_str(), &st);
    EXPECT_EQ(st.st_uid, 4321u) << "written in place, the file is still theirs";
  }
  // Nothing left beside the targets.
  for (const auto& t : targets) {
    for (const auto& name : entries(t.dir)) EXPECT_TRUE(name.ends_with(".bin") && !name.starts_with(".")) << name;
  }
  ::chmod(locked.c_str(), 0755);  // so that the folder can be removed without root's privileges
}

// A writable file in a folder that takes no new file: a download that breaks off leaves the old
// file whole (the new contents are gathered in the cache folder and copied in only once complete),
// one that succeeds replaces the contents, and nothing is left in the cache folder.
TEST(SystemWrites, AFolderThatTakesNoNewFileKeepsTheOldFileOnFailure) {
  FakeHttp server;
  TempDir tmp;
  const bool root = ::geteuid() == 0;
  const fs::path locked = tmp / "locked";
  fs::create_directories(locked);
  write_file(tmp / "src.bin", "copied");
  for (const char* name : {"broken.bin", "whole.bin", "saved.bin", "copy.bin"}) {
    write_file(locked / name, "earlier contents");
    ::chmod((locked / name).c_str(), 0666);
  }
  ::chmod(locked.c_str(), 0555);
  const std::vector<Json> calls = {
      {{"cmd", "download_file"},
       {"args", {{"url", server.url("/short/600000")}, {"token", ""}, {"dest", (locked / "broken.bin").string()}}}},
      {{"cmd", "download_file"}, {"args", {{"url", server.url("/bytes/700000")}, {"token", ""}, {"dest", (locked / "whole.bin").string()}}}},
      {{"cmd", "save_bytes_as"}, {"args", {{"dest", (locked / "saved.bin").string()}, {"data", {1, 2, 3}}}}},
      {{"cmd", "copy_file"}, {"args", {{"src", (tmp / "src.bin").string()}, {"dest", (locked / "copy.bin").string()}}}},
  };
  DriverRun run = run_driver(tmp, calls, root ? "unshare --user" : "",
                             root ? "[ \"$(id -u)\" != 0 ] || { echo 'still root' >&2; exit 99; }" : "");
  ::chmod(locked.c_str(), 0755);
  if (!run.skip.empty()) GTEST_SKIP() << "cannot run without root's privileges over the files: " << run.skip;
  EXPECT_EQ(text_of(run.answers[0]), "transfer closed with 300000 bytes remaining to read");
  EXPECT_EQ(read_file(locked / "broken.bin"), "earlier contents");
  EXPECT_EQ(text_of(run.answers[1]), "ok 700000");
  EXPECT_TRUE(read_file(locked / "whole.bin") == pattern(700000));
  EXPECT_TRUE(run.answers[2].contains("ok")) << run.answers[2];
  EXPECT_EQ(read_file(locked / "saved.bin"), "\x01\x02\x03");
  EXPECT_TRUE(run.answers[3].contains("ok")) << run.answers[3];
  EXPECT_EQ(read_file(locked / "copy.bin"), "copied");
  EXPECT_EQ(entries(locked), (std::vector<std::string>{"broken.bin", "copy.bin", "saved.bin", "whole.bin"}));
  EXPECT_EQ(entries(tmp / "cache" / "com.qovra.vantle"), std::vector<std::string>{});
}

// A replaced file keeps what writing into it would have kept: its group (root may set any) and its
// user.* extended attributes. A symbolic link that points to no file gets that file created, as a
// plain write through it would, and stays a link. A hard link keeps the old file.
TEST(SystemWrites, ReplacingKeepsGroupAndAttributesAndWritesThroughDanglingLinks) {
  FakeHttp server;
  TempDir tmp;
  const bool root = ::geteuid() == 0;
  write_file(tmp / "src.bin", "copied");
  ::chmod((tmp / "src.bin").c_str(), 0600);
  struct Case {
    const char* cmd;
    Json args;  // "dest" is added
    std::string content;
    mode_t mode;  // of the replaced file, which starts with 0640
  };
  const Case cases[] = {
      {"download_file", {{"url", server.url("/bytes/5")}, {"token", ""}}, pattern(5), 0640},
      {"save_bytes_as", {{"data", {1, 2, 3}}}, "\x01\x02\x03", 0640},
      {"copy_file", {{"src", (tmp / "src.bin").string()}}, "copied", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const fs::path dir = tmp / c.cmd;
    const fs::path file = dir / "kept.bin";
    write_file(file, "earlier contents");
    ::chmod(file.c_str(), 0640);
    if (root) {
      ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), 4321), 0);
    }
    const bool attributes = ::setxattr(file.c_str(), "user.origin", "camera 2", 8, 0) == 0;
    ASSERT_TRUE(attributes || errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
    fs::create_hard_link(file, dir / "hard.bin");
    fs::create_symlink("made.bin", dir / "dangling.bin");
    fs::create_symlink("dangling.bin", dir / "chain.bin");
    fs::create_directories(dir / "sub");
    fs::create_symlink((dir / "sub" / "far.bin").string(), dir / "absolute.bin");

    for (const char* dest : {"kept.bin", "chain.bin", "absolute.bin"}) {
      Json args = c.args;
      args["dest"] = (dir / dest).string();
      Answer a = call(c.cmd, args);
      ASSERT_TRUE(a.ok) << dest << ": " << a.value;
    }
    EXPECT_EQ(read_file(file), c.content);
    EXPECT_EQ(mode_of(file), c.mode);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (root) {
      EXPECT_EQ(st.st_gid, 4321u);
    }
    if (attributes) {
      char value[32] = {};
      EXPECT_EQ(::getxattr(file.c_str(), "user.origin", value, sizeof value), 8);
      EXPECT_STREQ(value, "camera 2");
    }
    EXPECT_EQ(read_file(dir / "hard.bin"), "earlier contents");
    for (const char* link : {"dangling.bin", "chain.bin", "absolute.bin"}) EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    EXPECT_EQ(read_file(dir / "made.bin"), c.content);
    EXPECT_EQ(read_file(dir / "sub" / "far.bin"), c.content);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"absolute.bin", "chain.bin", "dangling.bin", "hard.bin", "kept.bin",
                                                      "made.bin", "sub"}));
  }
}

// On a full disk (a 1 MiB tmpfs in a mount namespace of the driver's own), a write that replaces a
// file fails with the system's text and leaves the old file whole with nothing beside it, and a
// failed write into the library leaves no file that the listing would show.
TEST(SystemWrites, FullDiskKeepsTheOldFileAndLeavesNothing) {
  FakeHttp server;
  TempDir tmp;
  const fs::path disk = tmp / "disk", kept = tmp / "kept";
  fs::create_directories(disk);
  fs::create_directories(kept);
  const std::string old_contents = pattern(100 * 1024);
  write_file(tmp / "old.bin", old_contents);
  write_file(tmp / "big.bin", std::string(2 * 1024 * 1024, 'b'));
  const Json big_data = bytes_json(std::string(1100 * 1024, 'n'));
  const std::string old_bin = (disk / "old.bin").string(), lib = (disk / "lib").string();
  const std::string full = "No space left on device (os error 28)";
  struct Case {
    Json call;
    std::string expected;
  };
  const Case cases[] = {
      {{{"cmd", "save_bytes_as"}, {"args", {{"dest", old_bin}, {"data", big_data}}}}, "写入失败：" + full},
      {{{"cmd", "copy_file"}, {"args", {{"src", (tmp / "big.bin").string()}, {"dest", old_bin}}}}, "复制失败：" + full},
      {{{"cmd", "download_file"}, {"args", {{"url", server.url("/bytes/2000000")}, {"token", ""}, {"dest", old_bin}}}}, full},
      {{{"cmd", "import_media_file"},
        {"args", {{"root", lib}, {"kind", "voice"}, {"srcPath", (tmp / "big.bin").string()}, {"filename", ""}}}},
       "复制失败：" + full},
      {{{"cmd", "save_media_bytes"}, {"args", {{"root", lib}, {"kind", "voice"}, {"filename", "x.wav"}, {"data", big_data}}}},
       "写入失败：" + full},
      {{{"cmd", "list_media"}, {"args", {{"root", lib}, {"kind", "voice"}}}}, "ok []"},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  const std::string prepare = "mount -t tmpfs -o size=1m tmpfs '" + disk.string() + "' || exit 99\ncp '" +
                              (tmp / "old.bin").string() + "' '" + old_bin + "'";
  const std::string after = "cp -a '" + disk.string() + "/.' '" + kept.string() + "/'";
  DriverRun run = run_driver(tmp, calls, "unshare --mount", prepare, after);
  if (!run.skip.empty()) GTEST_SKIP() << "cannot mount a small tmpfs in a mount namespace of the test's own: " << run.skip;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].call["cmd"]);
    EXPECT_EQ(text_of(run.answers[static_cast<int>(i)]), cases[i].expected);
  }
  EXPECT_TRUE(read_file(kept / "old.bin") == old_contents) << "the old file changed";
  EXPECT_EQ(entries(kept), (std::vector<std::string>{"lib", "old.bin"}));
  EXPECT_TRUE(fs::is_empty(kept / "lib" / "voices"));
}

}  // namespace
}  // namespace qv
