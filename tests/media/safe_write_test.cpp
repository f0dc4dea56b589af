// Writes that replace a file (download_file, save_bytes_as, copy_file) and the library's writes:
// whole or not at all, under the file's own permissions, on a full disk and in parallel.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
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
                     const std::string& prepare = "", const std::string& after = "", const std::string& as = "") {
  std::string lines;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json line = calls[i];
    line["id"] = i;
    lines += line.dump() + "\n";
  }
  write_file(tmp / "calls.jsonl", lines);
  // The driver's cache folder (where a write gathers what a folder that takes no new file gets) is
  // the test's own.
  write_file(tmp / "run.sh", "export XDG_CACHE_HOME='" + (tmp / "cache").string() + "'\n" + prepare + "\ntimeout 120 " + as + " '" + std::string(QV_INVOKE_PATH) + "' < '" +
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

// A group other than the one new files get, that the running user may give a file: any for root,
// else one of the user's supplementary groups; none when the user has no other.
std::optional<gid_t> another_group() {
  if (::geteuid() == 0) return 4321;
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(n, 0)));
  if (n > 0 && ::getgroups(n, groups.data()) == n)
    for (gid_t g : groups)
      if (g != ::getegid()) return g;
  return std::nullopt;
}

// A replaced file keeps what writing into it would have kept: its group (one the user may set) and
// its user.* extended attributes. A symbolic link that points to no file gets that file created, as
// a plain write through it would, and stays a link. A hard link keeps the old file.
TEST(SystemWrites, ReplacingKeepsGroupAndAttributesAndWritesThroughDanglingLinks) {
  FakeHttp server;
  TempDir tmp;
  const std::optional<gid_t> group = another_group();
  if (!group) std::fprintf(stderr, "the user has no second group: the group is not checked\n");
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
    if (group) {
      ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), *group), 0) << std::strerror(errno);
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
    if (group) {
      EXPECT_EQ(st.st_gid, *group);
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

// --- a folder that takes no new file, seen by a plain user --------------------------------------

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 4321;
// Before the driver: it runs as the user "nobody", for whom a folder of mode 0555 takes no new file.
const std::string kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";

void give(const fs::path& p, uid_t uid, mode_t mode) {
  ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// The answer when no private place for the new contents can be had (the temporary folder missing).
std::string no_private_place(const fs::path& cache, const std::string& why, const fs::path& tmpdir) {
  return "目标所在的文件夹不允许新建文件，新内容要先暂存在缓存目录 " + cache.string() + "，但它" + why + "，临时文件夹 " +
         tmpdir.string() +
         " 也不能用（No such file or directory (os error 2)）。为保住原文件，什么也没有写入；"
         "请让缓存目录只归本用户所有、他人不可写，或存到别的文件夹";
}

// The new contents of a writable file in a folder that takes no new file are gathered in the cache
// folder only when it is the user's own and closed to others; otherwise in a file without a name
// in the temporary folder, and without that the write is refused with a text that names the
// cache folder and why. Never is the target emptied first: a download that breaks off leaves the
// old file whole in each state.
TEST(SystemWrites, AnUnusableCacheFolderNeverCostsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root's privileges to give folders to other users";
  FakeHttp server;
  TempDir tmp;
  give(tmp.path(), 0, 0755);
  struct State {
    const char* name;
    // Makes the state in `base`; answers XDG_CACHE_HOME.
    std::function<fs::path(const fs::path& base)> make;
    std::string why;  // empty: the cache folder is used
  };
  const std::string cache_name = "com.qovra.vantle";
  const State states[] = {
      {"usable (made by the write)",
       [&](const fs::path& b) {
         fs::create_directories(b / "home");
         give(b / "home", kNobody, 0700);
         return b / "home";
       },
       ""},
      {"the group may write",
       [&](const fs::path& b) {
         fs::create_directories(b / "home" / cache_name);
         give(b / "home", kNobody, 0755);
         give(b / "home" / cache_name, kNobody, 0775);
         return b / "home";
       },
       "可被其他用户写入（权限 0775）"},
      {"another user's",
       [&](const fs::path& b) {
         fs::create_directories(b / "home" / cache_name);
         give(b / "home", kNobody, 0755);
         give(b / "home" / cache_name, kOtherUser, 0700);
         return b / "home";
       },
       "属于其他用户（uid 4321）"},
      {"a link to another user's folder",
       [&](const fs::path& b) {
         fs::create_directories(b / "home");
         fs::create_directories(b / "theirs");
         give(b / "home", kNobody, 0755);
         give(b / "theirs", kOtherUser, 0755);
         fs::create_symlink(b / "theirs", b / "home" / cache_name);
         return b / "home";
       },
       "属于其他用户（uid 4321）"},
      {"cannot be made (a file stands where its parent should be)",
       [&](const fs::path& b) {
         write_file(b / "home", "a file");
         return b / "home";
       },
       "无法创建或打开（Not a directory (os error 20)）"},
  };
  int run_no = 0;
  for (const auto& state : states) {
    for (const bool tmp_usable : {true, false}) {
      if (state.why.empty() && !tmp_usable) continue;
      SCOPED_TRACE(std::string(state.name) + (tmp_usable ? "" : ", no temporary folder"));
      const fs::path base = tmp / ("run" + std::to_string(run_no++));
      const fs::path locked = base / "locked", tmpdir = base / "tmpdir";
      fs::create_directories(locked);
      give(base, 0, 0755);
      for (const char* name : {"broken.bin", "saved.bin"}) {
        write_file(locked / name, "earlier contents");
        give(locked / name, 0, 0666);
      }
      give(locked, 0, 0555);
      if (tmp_usable) {
        fs::create_directories(tmpdir);
        give(tmpdir, kNobody, 0700);
      }
      const fs::path cache_home = state.make(base);
      const fs::path cache = cache_home / cache_name;
      const std::vector<Json> calls = {
          {{"cmd", "download_file"},
           {"args", {{"url", server.url("/short/600000")}, {"token", ""}, {"dest", (locked / "broken.bin").string()}}}},
          {{"cmd", "save_bytes_as"}, {"args", {{"dest", (locked / "saved.bin").string()}, {"data", bytes_json("new")}}}},
      };
      const std::string env = "export XDG_CACHE_HOME='" + cache_home.string() + "' TMPDIR='" + tmpdir.string() + "'";
      DriverRun run = run_driver(tmp, calls, "", env, "", kAsNobody);
      ASSERT_TRUE(run.skip.empty()) << run.skip;
      EXPECT_EQ(read_file(locked / "broken.bin"), "earlier contents") << "a broken download cost the old file";
      if (!tmp_usable) {
        const std::string refusal = no_private_place(cache, state.why, tmpdir);
        EXPECT_EQ(text_of(run.answers[0]), refusal);
        EXPECT_EQ(text_of(run.answers[1]), "写入失败：" + refusal);
        EXPECT_EQ(read_file(locked / "saved.bin"), "earlier contents");
      } else {
        EXPECT_EQ(text_of(run.answers[0]), "transfer closed with 300000 bytes remaining to read");
        EXPECT_TRUE(run.answers[1].contains("ok")) << run.answers[1];
        EXPECT_EQ(read_file(locked / "saved.bin"), "new");
        EXPECT_EQ(entries(tmpdir), std::vector<std::string>{});
      }
      if (state.why.empty()) {
        EXPECT_EQ(mode_of(cache), 0700u);
        EXPECT_EQ(entries(cache), std::vector<std::string>{});
      } else if (fs::is_directory(cache)) {
        EXPECT_EQ(entries(cache), std::vector<std::string>{}) << "something was written into the unusable cache folder";
      }
      EXPECT_EQ(entries(locked), (std::vector<std::string>{"broken.bin", "saved.bin"}));
    }
  }
}

// Full disks, in a mount namespace of the driver's own, with a folder that takes no new file: a
// full cache folder is named in the answer; a target disk without room for the new contents is
// found out before the target changes (a write that fits still goes through afterwards: nothing
// stays reserved). Each time the old file stays whole.
TEST(SystemWrites, AFullDiskInTheWayOfACopyIntoTheTargetCostsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root's privileges to mount small file systems and run as another user";
  FakeHttp server;
  TempDir tmp;
  give(tmp.path(), 0, 0755);
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  give(home, kNobody, 0700);
  write_file(tmp / "big.bin", std::string(1000 * 1000, 'b'));
  give(tmp / "big.bin", 0, 0644);
  const std::string old_contents = pattern(282 * 1024);
  write_file(tmp / "old.bin", old_contents);
  write_file(tmp / "small.bin", pattern(10 * 1024));
  const std::string full = "No space left on device (os error 28)";

  {
    SCOPED_TRACE("a full cache folder");
    const fs::path locked = tmp / "locked", cache_home = tmp / "cache-home", cache = cache_home / "com.qovra.vantle";
    fs::create_directories(locked);
    fs::create_directories(cache);
    give(cache_home, kNobody, 0755);
    for (const char* name : {"a.bin", "b.bin"}) {
      write_file(locked / name, "earlier contents");
      give(locked / name, 0, 0666);
    }
    give(locked, 0, 0555);
    const std::vector<Json> calls = {
        {{"cmd", "save_bytes_as"}, {"args", {{"dest", (locked / "a.bin").string()}, {"data", bytes_json("ten bytes!")}}}},
        {{"cmd", "download_file"}, {"args", {{"url", server.url("/bytes/100")}, {"token", ""}, {"dest", (locked / "b.bin").string()}}}},
    };
    const std::string prepare = "mount -t tmpfs -o size=64k,mode=0700,uid=65534,gid=65534 tmpfs '" + cache.string() +
                                "' || exit 99\nhead -c 1000000 /dev/zero > '" + (cache / "filler").string() +
                                "' 2>/dev/null\nexport XDG_CACHE_HOME='" + cache_home.string() + "'";
    DriverRun run = run_driver(tmp, calls, "unshare --mount", prepare, "", kAsNobody);
    if (!run.skip.empty()) GTEST_SKIP() << "cannot mount a small tmpfs in a mount namespace of the test's own: " << run.skip;
    const std::string named = "缓存目录 " + cache.string() + " 空间不足，新内容无法在此暂存（原文件未改动）：" + full;
    EXPECT_EQ(text_of(run.answers[0]), "写入失败：" + named);
    EXPECT_EQ(text_of(run.answers[1]), named);
    EXPECT_EQ(read_file(locked / "a.bin"), "earlier contents");
    EXPECT_EQ(read_file(locked / "b.bin"), "earlier contents");
    EXPECT_EQ(entries(locked), (std::vector<std::string>{"a.bin", "b.bin"}));
  }
  {
    SCOPED_TRACE("a target disk too small for the new contents");
    const fs::path disk = tmp / "disk", kept = tmp / "kept";
    fs::create_directories(disk);
    fs::create_directories(kept);
    const std::string locked = disk.string() + "/locked";
    const std::string old_bin = locked + "/old.bin", small_bin = locked + "/small.bin";
    const std::vector<Json> calls = {
        {{"cmd", "save_bytes_as"}, {"args", {{"dest", old_bin}, {"data", bytes_json(std::string(1000 * 1000, 'n'))}}}},
        {{"cmd", "download_file"}, {"args", {{"url", server.url("/bytes/1000000")}, {"token", ""}, {"dest", old_bin}}}},
        {{"cmd", "copy_file"}, {"args", {{"src", (tmp / "big.bin").string()}, {"dest", old_bin}}}},
        {{"cmd", "save_bytes_as"}, {"args", {{"dest", small_bin}, {"data", bytes_json(std::string(200 * 1024, 's'))}}}},
    };
    const std::string prepare = "mount -t tmpfs -o size=600k tmpfs '" + disk.string() + "' || exit 99\nmkdir '" + locked +
                                "'\ncp '" + (tmp / "old.bin").string() + "' '" + old_bin + "'\ncp '" +
                                (tmp / "small.bin").string() + "' '" + small_bin + "'\nchmod 0666 '" + old_bin + "' '" +
                                small_bin + "'\nchmod 0555 '" + locked + "'\nexport XDG_CACHE_HOME='" + home.string() + "'";
    const std::string after = "cp -a '" + disk.string() + "/.' '" + kept.string() + "/'";
    DriverRun run = run_driver(tmp, calls, "unshare --mount", prepare, after, kAsNobody);
    if (!run.skip.empty()) GTEST_SKIP() << "cannot mount a small tmpfs in a mount namespace of the test's own: " << run.skip;
    EXPECT_EQ(text_of(run.answers[0]), "写入失败：" + full);
    EXPECT_EQ(text_of(run.answers[1]), full);
    EXPECT_EQ(text_of(run.answers[2]), "复制失败：" + full);
    EXPECT_TRUE(run.answers[3].contains("ok")) << run.answers[3];
    EXPECT_TRUE(read_file(kept / "locked" / "old.bin") == old_contents) << "the old file changed";
    EXPECT_EQ(read_file(kept / "locked" / "small.bin"), std::string(200 * 1024, 's'));
    EXPECT_EQ(entries(kept / "locked"), (std::vector<std::string>{"old.bin", "small.bin"}));
    EXPECT_EQ(entries(home / "com.qovra.vantle"), std::vector<std::string>{});
  }
}

// --- partial files ---------------------------------------------------------------------------

// The partial files (".qv-….part", with some contents) in `dir`.
std::vector<std::string> partial_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".qv-") && name.ends_with(".part") && fs::file_size(it->path(), ec) > 0 && !ec) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until `dir` holds a partial file with contents (a download under way) other than `known`;
// fails the test after 60 s.
std::string await_partial_file(const fs::path& dir, const std::vector<std::string>& known = {}) {
  for (int i = 0; i < 3000; ++i) {
    for (const auto& name : partial_files(dir))
      if (std::find(known.begin(), known.end(), name) == known.end()) return name;
    ::usleep(20 * 1000);
  }
  ADD_FAILURE() << "no download under way in " << dir;
  return {};
}

// A download whose folder is moved away (or replaced) before it ends fails, and leaves no partial
// file in the moved folder nor in what now stands at its path; one whose folder stays succeeds.
TEST(Transfer, AFolderMovedDuringADownloadKeepsNoPartialFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& chosen, const fs::path& moved)> act;
    bool ok;
  };
  const Case cases[] = {
      {"left alone", [](const fs::path&, const fs::path&) {}, true},
      {"renamed away", [](const fs::path& c, const fs::path& m) { fs::rename(c, m); }, false},
      {"renamed away, a link to it in its place (the file is still found at its path)",
       [](const fs::path& c, const fs::path& m) {
         fs::rename(c, m);
         fs::create_symlink(m, c);
       },
       true},
      {"renamed away, a link to another folder in its place",
       [](const fs::path& c, const fs::path& m) {
         fs::rename(c, m);
         fs::create_directories(c.parent_path() / "another");
         fs::create_symlink(c.parent_path() / "another", c);
       },
       false},
      {"renamed away, a new folder in its place",
       [](const fs::path& c, const fs::path& m) {
         fs::rename(c, m);
         fs::create_directories(c);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp server;  // its held answers are let go once per server
    TempDir tmp;
    const fs::path chosen = tmp / "chosen", moved = tmp / "moved";
    fs::create_directories(chosen);
    const std::string url = server.url("/hold/300000?piece=65536&ms=20");
    auto pending = std::async(std::launch::async, [&] {
      return call("download_file", {{"url", url}, {"token", ""}, {"dest", (chosen / "clip.mp4").string()}});
    });
    ASSERT_NE(await_partial_file(chosen), "");
    c.act(chosen, moved);
    server.control("/_release", true);
    Answer a = pending.get();
    if (c.ok) {
      ASSERT_TRUE(a.ok) << a.value;
      EXPECT_EQ(a.value, 300000);
      EXPECT_TRUE(read_file(chosen / "clip.mp4") == pattern(300000));
      EXPECT_EQ(entries(chosen), std::vector<std::string>{"clip.mp4"});
      if (fs::is_symlink(chosen)) EXPECT_EQ(entries(moved), std::vector<std::string>{"clip.mp4"});
      continue;
    }
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "No such file or directory (os error 2)");
    EXPECT_EQ(entries(moved), std::vector<std::string>{}) << "a partial file stayed in the moved folder";
    if (fs::is_directory(chosen)) EXPECT_EQ(entries(chosen), std::vector<std::string>{});
  }
}

// The command driver as a process of its own, fed invocations one by one.
class DriverProcess {
 public:
  DriverProcess() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string program = QV_INVOKE_PATH;
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~DriverProcess() {
    end(SIGKILL);
    if (out_ >= 0) ::close(out_);
  }
  void send(const Json& line) {
    const std::string text = line.dump() + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next answer line.
  Json answer() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line.empty() ? Json() : Json::parse(line);
  }
  // Ends the process with `sig` (as a quit from the desktop would) and waits for it.
  void end(int sig) {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// A download ended by a quit leaves its partial file; the next write into that folder removes it
// and every other one of this program that no writer holds any more, and nothing else: not the
// partial file of a download that runs on in another process, not another user's, not one whose
// writer is still making it, not a file named otherwise.
TEST(Transfer, PartialFilesOfAnEndedRunGoAtTheNextWriteIntoTheFolder) {
  FakeHttp server;
  TempDir tmp;
  const fs::path dir = tmp / "downloads";
  fs::create_directories(dir);
  const std::string url = server.url("/hold/2000000?piece=65536&ms=20");
  DriverProcess runs_on;
  runs_on.send({{"id", 2}, {"cmd", "download_file"}, {"args", {{"url", url}, {"token", ""}, {"dest", (dir / "b.mp4").string()}}}});
  const std::string live = await_partial_file(dir);
  ASSERT_NE(live, "");
  DriverProcess quitter;
  quitter.send({{"id", 1}, {"cmd", "download_file"}, {"args", {{"url", url}, {"token", ""}, {"dest", (dir / "a.mp4").string()}}}});
  const std::string left = await_partial_file(dir, {live});
  ASSERT_NE(left, "");
  ASSERT_TRUE(fs::exists(dir / live)) << "a download that started removed the partial file of one that runs on";
  quitter.end(SIGTERM);

  struct Planted {
    const char* name;
    mode_t mode;
    long age_seconds;
    std::optional<uid_t> owner;
    bool removed;
  };
  std::vector<Planted> planted = {
      {".qv-00112233aabbccdd-old1.part", 0644, 0, std::nullopt, true},        // ended, unlocked
      {".qv-00112233aabbccdd-making.part", 0, 0, std::nullopt, false},        // its writer is making it
      {".qv-00112233aabbccdd-stuck.part", 0, 300, std::nullopt, true},        // its writer ended while making it
      {".qv-short.part", 0644, 300, std::nullopt, false},                     // not a name of ours
      {"notes.part", 0644, 300, std::nullopt, false},
  };
  if (::geteuid() == 0) planted.push_back({".qv-00112233aabbccdd-theirs.part", 0644, 300, kOtherUser, false});
  for (const auto& p : planted) {
    const fs::path f = dir / p.name;
    write_file(f, "partial");
    ASSERT_EQ(::chmod(f.c_str(), p.mode), 0);
    if (p.owner) {
      ASSERT_EQ(::chown(f.c_str(), *p.owner, *p.owner), 0);
    }
    if (p.age_seconds > 0) {
      const timespec when[2] = {{::time(nullptr) - p.age_seconds, 0}, {::time(nullptr) - p.age_seconds, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), when, 0), 0);
    }
  }

  Answer a = call("save_bytes_as", {{"dest", (dir / "c.bin").string()}, {"data", {1, 2, 3}}});
  ASSERT_TRUE(a.ok) << a.value;
  const std::vector<std::string> now = entries(dir);
  auto present = [&](const std::string& name) { return std::find(now.begin(), now.end(), name) != now.end(); };
  EXPECT_FALSE(present(left)) << "the partial file of the download ended by the quit stayed";
  EXPECT_TRUE(present(live)) << "the partial file of a download that runs on was removed";
  for (const auto& p : planted) EXPECT_EQ(present(p.name), !p.removed) << p.name;

  server.control("/_release", true);
  const Json done = runs_on.answer();
  EXPECT_EQ(done["ok"], 2000000) << done;
  EXPECT_TRUE(read_file(dir / "b.mp4") == pattern(2000000));
}

}  // namespace
}  // namespace qv
