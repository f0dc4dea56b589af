#pragma once
// What the files and folders the program creates may show to other users of the machine. The
// application's data folder is private (folders 0700, files 0600): the program runs with the
// file-creation mask 077, so the web engine's storage is private too. Files made anywhere else
// (downloads, saves, the media library in the user's folders) and the programs it starts keep the
// mask the user started it with.
#include <sys/types.h>

#include <filesystem>

namespace qv {

// Sets the process's mask to 077, remembering the user's. Called once at start, before any thread.
void keep_new_files_private();

// The mask the user started the program with (the process's own while keep_new_files_private was
// not called).
mode_t user_file_mask();

// The permission bits a file or folder just created at `path` with `requested` bits should have:
// inside the data folder the private ones, elsewhere the user's mask applied.
mode_t created_mode(const std::filesystem::path& path, mode_t requested);

// The permission bits of a copy at `path` of a file whose bits are `source`: inside the data folder
// without group and other bits (what the program keeps there is private, whatever its source
// allowed), elsewhere the source's own.
mode_t copied_mode(const std::filesystem::path& path, mode_t source);

// True when the program runs with a mask stricter than the user's, so that what it creates
// outside the data folder needs its bits set explicitly (created_mode).
bool creation_mask_differs();

// Runs `spawn` with the user's mask in force, so that a started program creates files as the
// user expects. The process's mask is back when it returns.
class UserMaskForChild {
 public:
  UserMaskForChild();
  ~UserMaskForChild();
  UserMaskForChild(const UserMaskForChild&) = delete;
  UserMaskForChild& operator=(const UserMaskForChild&) = delete;

 private:
  bool active_;
};

// Makes `dir` and everything below it private to the user: folders 0700 (group and other bits
// removed, the owner's added), files without group and other bits. Symbolic links inside are
// neither followed nor changed; `dir` itself may be a link, and the folder it names is made private. Creates `dir` (0700) when it is missing. Errors are ignored.
void make_tree_private(const std::filesystem::path& dir);

}  // namespace qv
