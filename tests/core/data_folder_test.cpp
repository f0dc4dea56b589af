// The data folder: one that another user owns, or that others may write, could be changed under
// the program by someone else, so it is refused with a text naming it and nothing is written into
// it, by the commands, the command driver and the program's start. One kept elsewhere through a
// symbolic link is judged, and made private, by the folder the link names.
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
  return "使用数据目录失败：" + data.string() + " 属于其他用户（uid 4321），不能安全使用";
}

std::string open_text(const fs::path& data, const char* mode) {
  return "使用数据目录失败：" + data.string() + " 可被其他用户写入（权限 " + mode + "），不能安全使用";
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
  };
  const Case cases[] = {
      {"another user's, open to all", true, [](const fs::path& d, const fs::path&) { make_folder(d, 0777, kOtherUser); return d; },
       owner_text},
      {"another user's, closed to others", true,
       [](const fs::path& d, const fs::path&) { make_folder(d, 0755, kOtherUser); return d; }, owner_text},
      {"a link to another user's", true,
       [](const fs::path& d, const fs::path& base) {
         make_folder(base / "elsewhere", 0700, kOtherUser);
         fs::create_symlink(base / "elsewhere", d);
         return base / "elsewhere";
       },
       owner_text},
      {"own, open to all", false, [](const fs::path& d, const fs::path&) { make_folder(d, 0777); return d; },
       [](const fs::path& d) { return open_text(d, "0777"); }},
      {"own, sticky and open to all", false, [](const fs::path& d, const fs::path&) { make_folder(d, 01777); return d; },
       [](const fs::path& d) { return open_text(d, "1777"); }},
      {"own, the group may write", false, [](const fs::path& d, const fs::path&) { make_folder(d, 0770); return d; },
       [](const fs::path& d) { return open_text(d, "0770"); }},
      {"a link to an own folder open to all", false,
       [](const fs::path& d, const fs::path& base) {
         make_folder(base / "elsewhere", 0777);
         fs::create_symlink(base / "elsewhere", d);
         return base / "elsewhere";
       },
       [](const fs::path& d) { return open_text(d, "0777"); }},
      {"own and private", false, [](const fs::path& d, const fs::path&) { make_folder(d, 0700); return d; }, nullptr},
      {"own, others may read", false, [](const fs::path& d, const fs::path&) { make_folder(d, 0755); return d; }, nullptr},
      {"a link to an own folder", false,
       [](const fs::path& d, const fs::path& base) {
         make_folder(base / "elsewhere", 0755);
         fs::create_symlink(base / "elsewhere", d);
         return base / "elsewhere";
       },
       nullptr},
      {"missing", false, [](const fs::path& d, const fs::path&) { return d; }, nullptr},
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
    EXPECT_EQ(entries(written), std::vector<std::string>{}) << "something was written into the refused folder";
  }
}

// The command driver answers the refusal too (and writes nothing there).
TEST(DataFolder, TheDriverRefusesIt) {
  TempDir tmp;
  const fs::path base = tmp.path() / "xdg", data = base / "com.qovra.vantle";
  make_folder(data, 0777);
  std::ofstream(tmp.path() / "in.jsonl") << R"({"id":1,"cmd":"default_media_root","args":{}})" << "\n";
  const std::string cmd = "XDG_DATA_HOME='" + base.string() + "' '" + QV_INVOKE_PATH + "' < '" + (tmp.path() / "in.jsonl").string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, Json({{"id", 1}, {"err", open_text(data, "0777")}}).dump() + "\n");
  EXPECT_TRUE(fs::is_empty(data));
}

#ifdef QV_APP_PATH
// The program does not start on such a folder: it says why on the standard error (no display here,
// so no window) and has written nothing there.
TEST(DataFolder, TheProgramDoesNotStartOnIt) {
  TempDir tmp;
  const fs::path base = tmp.path() / "xdg", data = base / "com.qovra.vantle";
  make_folder(data, 0777);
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
  EXPECT_EQ(WEXITSTATUS(status), 101) << out;
  EXPECT_NE(out.find(open_text(data, "0777")), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(data));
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
