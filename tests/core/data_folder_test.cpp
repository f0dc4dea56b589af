// The data folder: one that another user owns could be changed under the program by someone else,
// so it is refused with a text naming it (and what to do) and nothing is written into it, by the
// commands, the command driver and the program's start. The user's own folder left open to others
// (by an older version) is made private and used; it is refused only when it cannot be closed or
// someone else already put something of theirs into it. One kept elsewhere through a symbolic link
// is judged, and made private, by the folder the link names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/file_mask.hpp"
#include "base/paths.hpp"
#include "env_var.hpp"
#include "loopback.hpp"
#include "own_mounts.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 4321;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string owner_text(const fs::path& data) {
  return "使用数据目录失败：" + data.string() + " 属于其他用户（uid 4321），不能安全使用；请把它移走（或交给本用户所有）后重新打开程序";
}

// An open folder that could not be closed to others.
std::string unclosable_text(const fs::path& data, const char* mode, const char* why) {
  return "使用数据目录失败：" + data.string() + " 可被其他用户写入（权限 " + mode + "），且无法改为仅本用户可写（" + why +
         "），不能安全使用；请执行 chmod -R go-w 去掉其他用户的写权限后重新打开程序";
}

std::string foreign_entry_text(const fs::path& data, const char* mode, const fs::path& entry) {
  return "使用数据目录失败：" + data.string() + " 曾可被其他用户写入（权限 " + mode + "），其中的 " + entry.string() +
         " 属于其他用户（uid 4321），不能安全使用；请检查并移走它后重新打开程序";
}

// A folder at `p` with `mode` (set past the file-creation mask), owned by `owner` when given.
void make_folder(const fs::path& p, mode_t mode, std::optional<uid_t> owner = std::nullopt) {
  fs::create_directories(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  if (owner) {
    ASSERT_EQ(::chown(p.c_str(), *owner, static_cast<gid_t>(-1)), 0);
  }
}

TEST(DataFolder, OneOthersCouldChangeIsRefusedByEveryCommandThatWritesThere) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;  // to give a folder to another user
    // Makes the data folder `data`; answers the folder written to (the link's target for a link).
    std::function<fs::path(const fs::path& data, const fs::path& base)> make;
    std::function<std::string(const fs::path& data)> refusal;  // null: the folder is used
    mode_t used_mode;  // of a used folder afterwards (0: not checked)
  };
  // The user's own folder as an older version left it: open to others, with a file and a folder
  // inside that are open too.
  auto own_open = [](mode_t mode) {
    return [mode](const fs::path& d, const fs::path&) {
      make_folder(d / "webview", 0777);
      std::ofstream(d / "settings.json") << "{}";
      ::chmod((d / "settings.json").c_str(), 0666);
      make_folder(d, mode);
      return d;
    };
  };
  const Case cases[] = {
      {"another user's, open to all", true, [](const fs::path& d, const fs::path&) { make_folder(d, 0777, kOtherUser); return d; },
       owner_text, 0},
      {"another user's, closed to others", true,
       [](const fs::path& d, const fs::path&) { make_folder(d, 0755, kOtherUser); return d; }, owner_text, 0},
      {"a link to another user's", true,
       [](const fs::path& d, const fs::path& base) {
         make_folder(base / "elsewhere", 0700, kOtherUser);
         fs::create_symlink(base / "elsewhere", d);
         return base / "elsewhere";
       },
       owner_text, 0},
      {"own, open, holding another user's file", true,
       [](const fs::path& d, const fs::path&) {
         make_folder(d / "webview", 0777);
         std::ofstream(d / "webview" / "planted") << "x";
         EXPECT_EQ(::chown((d / "webview" / "planted").c_str(), kOtherUser, kOtherUser), 0);
         make_folder(d, 0775);
         return d;
       },
       [](const fs::path& d) { return foreign_entry_text(d, "0775", d / "webview" / "planted"); }, 0},
      {"own, open to all", false, own_open(0777), nullptr, 0700},
      {"own, the group may write", false, own_open(0775), nullptr, 0700},
      {"own, only the group may write", false, own_open(0770), nullptr, 0700},
      {"own, the group may write, new files take its group", false, own_open(02775), nullptr, 02700},
      {"own, sticky and open to all", false, own_open(01777), nullptr, 01700},
      {"a link to an own folder open to all", false,
       [](const fs::path& d, const fs::path& base) {
         make_folder(base / "elsewhere", 0777);
         fs::create_symlink(base / "elsewhere", d);
         return base / "elsewhere";
       },
       nullptr, 0700},
      {"own and private", false, [](const fs::path& d, const fs::path&) { make_folder(d, 0700); return d; }, nullptr, 0700},
      {"own, others may read", false, [](const fs::path& d, const fs::path&) { make_folder(d, 0755); return d; }, nullptr, 0},
      {"a link to an own folder", false,
       [](const fs::path& d, const fs::path& base) {
         make_folder(base / "elsewhere", 0755);
         fs::create_symlink(base / "elsewhere", d);
         return base / "elsewhere";
       },
       nullptr, 0},
      {"missing", false, [](const fs::path& d, const fs::path&) { return d; }, nullptr, 0},
  };
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;  // no other user to give the folder to
    TempDir tmp;
    const fs::path base = tmp.path() / "xdg";
    fs::create_directories(base);
    const fs::path data = base / "com.qovra.vantle";
    EnvVar env("XDG_DATA_HOME", base.string());
    ASSERT_EQ(app_data_dir(), data);
    std::ofstream(tmp.path() / "src.bin") << "source";
    const fs::path written = c.make(data, base);
    Answer media = call("default_media_root", Json::object());
    if (!c.refusal) {
      EXPECT_EQ(app_data_dir_refusal(), "");
      ASSERT_TRUE(media.ok) << media.value;
      EXPECT_EQ(media.value, (data / "attachments").string());
      EXPECT_TRUE(fs::is_directory(written / "attachments"));
      if (c.used_mode != 0) {
        EXPECT_EQ(mode_of(written), c.used_mode);
        if (fs::exists(written / "webview")) {
          EXPECT_EQ(mode_of(written / "webview"), 0700u);
          EXPECT_EQ(mode_of(written / "settings.json"), 0600u);
        }
      }
      // Used again as it is now.
      Answer again = call("save_bytes_as", {{"dest", (data / "again.bin").string()}, {"data", {1}}});
      EXPECT_TRUE(again.ok) << again.value;
      continue;
    }
    const std::string refusal = c.refusal(data);
    EXPECT_EQ(app_data_dir_refusal(), refusal);
    EXPECT_EQ(media.value, refusal);
    struct Write {
      const char* cmd;
      Json args;
    };
    const Write writes[] = {
        {"ensure_dir", {{"path", (data / "updates").string()}}},
        {"save_bytes_as", {{"dest", (data / "updates" / "a.bin").string()}, {"data", {1, 2}}}},
        {"save_bytes_as", {{"dest", (data / "a.bin").string()}, {"data", {1, 2}}}},
        {"copy_file", {{"src", (tmp.path() / "src.bin").string()}, {"dest", (data / "b.bin").string()}}},
        {"download_file", {{"url", dead_url}, {"token", ""}, {"dest", (data / "updates" / "c.bin").string()}}},
        {"ensure_media_dirs", {{"root", (data / "attachments").string()}}},
        {"list_media", {{"root", (data / "attachments").string()}, {"kind", "voice"}}},
        {"save_media_bytes", {{"root", (data / "attachments").string()}, {"kind", "voice"}, {"filename", "x.wav"}, {"data", {1}}}},
    };
    for (const auto& w : writes) {
      SCOPED_TRACE(w.cmd);
      Answer a = call(w.cmd, w.args);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, refusal);
    }
    if (c.name != std::string("own, open, holding another user's file")) {
      EXPECT_EQ(entries(written), std::vector<std::string>{}) << "something was written into the refused folder";
    } else {
      EXPECT_EQ(entries(written), std::vector<std::string>{"webview"}) << "something was written into the refused folder";
    }
  }
}

// What the command driver and the program make of a data folder, each started on it.
struct Started {
  std::string skip;  // why the setting could not be made
  int status = -1;   // the wait status
  std::string out;
};

// Runs `command` (a shell command line) in a mount namespace of its own after `prepare`, which
// exits 99 when it cannot make its setting.
Started start_on(const std::string& prepare, const std::string& command) {
  test::OwnMountsRun run = test::run_with_own_mounts(prepare + "\n" + command + " 2>&1");
  Started s;
  s.skip = run.skip;
  s.status = run.result.exited ? run.result.exit_code : -1;
  s.out = run.result.out;
  return s;
}

// The command driver uses the user's own open folder once it made it private, and refuses
// another user's, or one it cannot close (on a read-only mount), naming it and what to do, with
// nothing written there.
TEST(DataFolder, TheDriverUsesAnOwnOpenFolderAndRefusesTheOthers) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    std::optional<uid_t> owner;
    const char* prepare;  // run before the driver, with $D the data folder
    std::function<std::string(const fs::path& data)> refusal;  // null: used
  };
  const Case cases[] = {
      {"own, open to all", false, std::nullopt, "", nullptr},
      {"another user's", true, kOtherUser, "", owner_text},
      {"own, open to all, on a read-only mount", true, std::nullopt,
       "mount --bind \"$D\" \"$D\" && mount -o remount,bind,ro \"$D\" || exit 99",
       [](const fs::path& d) { return unclosable_text(d, "0777", "Read-only file system (os error 30)"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    TempDir tmp;
    const fs::path base = tmp.path() / "xdg", data = base / "com.qovra.vantle";
    make_folder(data, 0777, c.owner);
    std::ofstream(tmp.path() / "in.jsonl") << R"({"id":1,"cmd":"default_media_root","args":{}})" << "\n";
    Started run = start_on("D='" + data.string() + "'\n" + c.prepare,
                           "XDG_DATA_HOME='" + base.string() + "' '" + QV_INVOKE_PATH + "' < '" +
                               (tmp.path() / "in.jsonl").string() + "'");
    if (!run.skip.empty()) {
      std::fprintf(stderr, "skipped: %s\n", run.skip.c_str());
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.out;
    if (!c.refusal) {
      EXPECT_EQ(run.out, Json({{"id", 1}, {"ok", (data / "attachments").string()}}).dump() + "\n");
      EXPECT_EQ(mode_of(data), 0700u);
      continue;
    }
    EXPECT_EQ(run.out, Json({{"id", 1}, {"err", c.refusal(data)}}).dump() + "\n");
    EXPECT_TRUE(fs::is_empty(data));
    EXPECT_EQ(mode_of(data), 0777u);
  }
}

#ifdef QV_APP_PATH
// The program does not start on another user's folder: it says why on the standard error (no
// display here, so no window) and has written nothing there. On the user's own open folder it goes
// past that check (and ends for want of a display), the folder made private.
TEST(DataFolder, TheProgramStartsOnlyOnAFolderItCanKeepPrivate) {
  struct Case {
    const char* name;
    std::optional<uid_t> owner;
    bool refused;
  };
  const Case cases[] = {{"another user's", kOtherUser, true}, {"own, open to all", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner && ::geteuid() != 0) continue;
    TempDir tmp;
    const fs::path base = tmp.path() / "xdg", data = base / "com.qovra.vantle";
    make_folder(data, 0777, c.owner);
    const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + tmp.str() + "' XDG_CACHE_HOME='" +
                            (tmp.path() / "cache").string() + "' XDG_DATA_HOME='" + base.string() + "' timeout 60 '" +
                            QV_APP_PATH + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    if (c.refused) {
      EXPECT_EQ(WEXITSTATUS(status), 101) << out;
      EXPECT_NE(out.find(owner_text(data)), std::string::npos) << out;
      EXPECT_TRUE(fs::is_empty(data));
    } else {
      EXPECT_EQ(out.find("使用数据目录失败"), std::string::npos) << out;
      EXPECT_EQ(mode_of(data), 0700u);
    }
  }
}
#endif

// A data folder that is a symbolic link: the folder it names is made private as the data folder's
// own would be; links inside it are neither followed nor changed.
TEST(DataFolder, ALinkedFolderIsMadePrivateWithoutFollowingLinksInside) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real", outside = tmp.path() / "outside.txt", link = tmp.path() / "data";
  make_folder(real / "webview", 0755);
  ::chmod(real.c_str(), 0755);
  std::ofstream(real / "webview" / "token") << "secret";
  ::chmod((real / "webview" / "token").c_str(), 0644);
  std::ofstream(outside) << "not ours";
  ::chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, real / "shortcut");
  fs::create_symlink(real, link);
  make_tree_private(link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(mode_of(real), 0700u);
  EXPECT_EQ(mode_of(real / "webview"), 0700u);
  EXPECT_EQ(mode_of(real / "webview" / "token"), 0600u);
  EXPECT_EQ(mode_of(outside), 0644u);
}

}  // namespace
}  // namespace qv
