#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"

namespace qv {

// Writes a file as a whole: the new contents go to a temporary file beside the target, which takes
// the target's name once they are complete. A reader sees the old file or the new one, never a
// part of the new one, and a write that fails (a full disk, a broken download) leaves the old
// file as it was and no temporary file behind.
//
// Rules of `open`:
// - a target that exists must be a regular file (after symbolic links: the file a link points to
//   is replaced, the link stays; a link that points to no file creates the file it names) the
//   user may write; a folder is EISDIR, anything else kNotRegularFile, a file the user may not
//   write the system's error (EACCES, EROFS...) and the file is left untouched;
// - when the target's folder takes no new file but the target itself may be written, the new
//   contents are gathered in a private place and copied into the target at commit: the cache
//   folder (app_cache_dir) when it is the user's own and closed to others, else an unnamed file
//   in the temporary folder ($TMPDIR, else /tmp). Without either the write is refused
//   (kNoPrivatePlace; error_text names the cache folder and why): the target is never emptied
//   before the new contents are whole. At commit the room for the new contents is reserved on
//   the target's disk before a byte of it changes, so a full disk leaves it whole too;
// - the new file gets `mode` when given (inside the data folder without group and other bits:
//   copied_mode); otherwise an existing target's permission bits, and for a
//   new one 0666 less the file-creation mask. It keeps an existing target's group (where the user
//   may set it) and its user.* extended attributes. A hard link of the target keeps the old file.
// The target's folder is held open from `open` on: a temporary file is removed, also when its
// folder was moved meanwhile, and a folder moved or replaced before the commit fails it (ENOENT)
// rather than leaving the file somewhere the caller does not look.
// The temporary file's name is ".qv-<hash of the target's name>-<random>.part" (see
// transfer_temp_prefix), which listings skip. Its writer locks it (flock) for as long as it
// lives; such files that no writer holds any more (left by a crash or a quit in the middle of a
// write) are removed the next time a write goes into the same folder.
class SafeReplace {
 public:
  SafeReplace() = default;
  SafeReplace(const SafeReplace&) = delete;
  SafeReplace& operator=(const SafeReplace&) = delete;
  // A write that was never committed is discarded.
  ~SafeReplace() { discard(); }

  // Prepares the write of `dest`. Returns 0, an errno, kNotRegularFile or kNoPrivatePlace.
  int open(const std::string& dest, std::optional<mode_t> mode = std::nullopt);
  // The descriptor to write the new contents to (after a successful open).
  int fd() const { return fd_.get(); }
  // Makes the written contents the target's. Returns 0 or an errno; on failure the write is
  // discarded.
  int commit();
  // Drops what was written: the temporary file is removed.
  void discard();

  // The text for `err`, an answer of open or commit or a failure to write to fd(): the system's
  // text, or one that names the cache folder where that folder is the cause.
  std::string error_text(int err) const;

  // The file that is replaced: the target, or the file its symbolic link points to.
  const std::filesystem::path& target() const { return target_; }

 private:
  int create_temp(int dir, const std::string& prefix);
  int stage_elsewhere(const std::string& prefix);
  bool folder_still_there() const;
  int copy_into_target();

  std::filesystem::path target_;
  std::string name_;       // the target's name in its folder
  UniqueFd dir_;           // the target's folder
  UniqueFd cache_;         // the cache folder, when the new contents are gathered there
  std::string temp_name_;  // the temporary file's name in its folder (none for an unnamed file)
  int temp_dir_ = -1;      // dir_ or cache_: the temporary file's folder
  UniqueFd fd_;
  bool elsewhere_ = false;  // the new contents are copied into the target at commit
  std::string refusal_;     // kNoPrivatePlace's text: the cache folder and why it was not used
  std::string staged_in_;   // the private place the new contents are gathered in, for texts
  bool failed_at_target_ = false;  // the last failure was the target's, not the private place's
};

// SafeReplace::open's answer when the target's folder takes no new file and no private place for
// the new contents can be had.
inline constexpr int kNoPrivatePlace = -3;

}  // namespace qv
