/*
 * Checks how user_dir() derives the user's folders from HOME, XDG_CONFIG_HOME and the
 * user-dirs.dirs file. Each test points HOME at a fresh temporary folder, writes the file through
 * write_dirs() where one is wanted, and compares the resulting paths.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/paths.hpp"
#include "env_var.hpp"
#include "temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Replaces an earlier file of that name. The stream is a temporary, so it is flushed and closed
// when the statement ends and the next user_dir() call can read the whole text.
void write_dirs(const fs::path& config, const std::string& text) {
  fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs", std::ios::binary) << text;
}

// A fresh home folder without user-dirs.dirs: every folder is the convention's default there.
TEST(UserDirs, FreshHomeGivesTheDefaults) {
  TempDir home;
  // XDG_DOWNLOAD_DIR is set in the environment to show that it has no effect: the download folder
  // must still be Downloads under HOME.
  EnvVar h("HOME", home.str()), c("XDG_CONFIG_HOME", std::nullopt), d("XDG_DOWNLOAD_DIR", "/elsewhere");
  const std::pair<UserDir, const char*> cases[] = {
      {UserDir::Desktop, "Desktop"},     {UserDir::Download, "Downloads"}, {UserDir::Templates, "Templates"},
      {UserDir::PublicShare, "Public"},  {UserDir::Documents, "Documents"}, {UserDir::Music, "Music"},
      {UserDir::Pictures, "Pictures"},   {UserDir::Videos, "Videos"},
  };
  for (const auto& [which, name] : cases) EXPECT_EQ(user_dir(which), home.path() / name) << name;
}

TEST(UserDirs, ReadsTheUsersFile) {
  TempDir home;
  EnvVar h("HOME", home.str()), c("XDG_CONFIG_HOME", std::nullopt);
  const std::string h_ = home.str();
  struct Case {
    std::string lines;
    fs::path download;
  };
  // The third case allows blanks around the name and value and undoes the escapes, giving a "b"
  // \c. In the fourth the last line wins and its trailing slash is dropped, which matters because
  // path comparison tells "new/" from "new".
  const Case cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", h_ + "/下载"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/a \\\"b\\\" \\\\c\"  \n", h_ + "/a \"b\" \\c"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/old\"\nXDG_DOWNLOAD_DIR=\"$HOME/new/\"\n", h_ + "/new"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", h_},
      // Values of any other form are not the user's choice: the default stands.
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", h_ + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEdl\"\n", h_ + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/dl\n", h_ + "/Downloads"},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DOWNLOADS_DIR=\"$HOME/dl\"\n", h_ + "/Downloads"},
      {"", h_ + "/Downloads"},
  };
  // The same file is rewritten on each pass, so user_dir() has to read it afresh within one
  // process.
  for (const auto& c : cases) {
    write_dirs(home.path() / ".config", c.lines);
    EXPECT_EQ(user_dir(UserDir::Download), c.download) << c.lines;
  }
  // The other folders keep their own lines and defaults.
  write_dirs(home.path() / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\nXDG_VIDEOS_DIR=\"/media/films\"\n");
  EXPECT_EQ(user_dir(UserDir::Videos), "/media/films");
  EXPECT_EQ(user_dir(UserDir::Music), home.path() / "Music");
}

TEST(UserDirs, FileComesFromTheConfigFolder) {
  TempDir home;
  EnvVar h("HOME", home.str());
  write_dirs(home.path() / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/from-dot-config\"\n");
  write_dirs(home.path() / "cfg", "XDG_DOWNLOAD_DIR=\"$HOME/from-cfg\"\n");
  {
    EnvVar c("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    EXPECT_EQ(user_dir(UserDir::Download), home.path() / "from-cfg");
  }
  {
    // This folder does not exist. The default is expected, not the file in .config, so an absolute
    // setting is final even when it leads nowhere.
    EnvVar c("XDG_CONFIG_HOME", (home.path() / "empty").string());
    EXPECT_EQ(user_dir(UserDir::Download), home.path() / "Downloads");
  }
  {
    // A relative setting is ignored.
    EnvVar c("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(user_dir(UserDir::Download), home.path() / "from-dot-config");
  }
}

}  // namespace
}  // namespace qv
