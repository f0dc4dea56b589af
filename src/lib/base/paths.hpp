#pragma once
#include <filesystem>
#include <string>

namespace qv {

namespace fs = std::filesystem;

// Per-user data folder: $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
fs::path app_data_dir();

// True when `path` is the data folder or lies in it (compared as written, made absolute).
bool in_app_data_dir(const fs::path& path);

// Why the data folder must not be used, or "" when it may: a folder (after a symbolic link) that
// another user owns could be changed under the program by someone else, so nothing is written
// into it. The user's own folder that others may write (left so by an older version) is made
// private first (make_tree_private) and used; it is refused only when it cannot be closed to
// others or holds an entry another user (not root) owns. Each refusal says what to do. A missing
// data folder may be used (the program creates it private).
std::string app_data_dir_refusal();

// Fails with app_data_dir_refusal's text when the data folder must not be used.
void require_usable_app_data_dir();

// Per-user cache folder: $XDG_CACHE_HOME/<identifier>, or ~/.cache/<identifier>; empty when no
// home folder is known.
fs::path app_cache_dir();

// The user's special folders of the xdg-user-dirs convention.
enum class UserDir { Desktop, Download, Templates, PublicShare, Documents, Music, Pictures, Videos };

// The folder the user set for `which` in $XDG_CONFIG_HOME/user-dirs.dirs (~/.config/user-dirs.dirs
// when that variable is unset or not absolute), else the convention's default in the home folder:
// Desktop, Downloads, Templates, Public, Documents, Music, Pictures, Videos. Empty when neither
// names a folder (no home folder known).
fs::path user_dir(UserDir which);

// Folder of read-only resources shipped with the program: <program folder>/../share/qovra-vantle.
fs::path resource_dir();

// Folder holding the running program.
fs::path program_dir();

// Creates `dir` with every missing parent (mode 0777 less the file-creation mask that applies there,
// see file_mask.hpp); an existing folder is fine.
// Throws std::system_error carrying the errno on failure, and CommandError with the refusal's text
// when `dir` lies in a data folder that must not be used (app_data_dir_refusal).
void create_dir_all(const fs::path& dir);

// Creates the parent folder of `path` (when it has one) with every missing parent; a failure is
// the command error "创建目录失败：<system error>".
void create_parent_dir(const std::string& path);

// True when both paths name one existing file (the same path, a link to it, a hard link, another
// spelling); false when either does not exist.
bool same_file(const std::string& a, const std::string& b);

// A path as UTF-8 for answers: its bytes decoded with invalid sequences replaced.
std::string path_text(const fs::path& p);

}  // namespace qv
