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
//   contents go to a temporary file in the cache folder (app_cache_dir) and are copied into the
//   target at commit; only when no such file can be made is the target emptied and written in
//   place (as a plain write would);
// - the new file gets `mode` when given (inside the data folder without group and other bits:
//   copied_mode); otherwise an existing target's permission bits, and for a
//   new one 0666 less the file-creation mask. It keeps an existing target's group (where the user
//   may set it) and its user.* extended attributes. A hard link of the target keeps the old file.
// The temporary file's name is ".qv-<hash of the target's name>-<random>.part" (see
// transfer_temp_prefix), which listings skip. Such files left by a crash are removed by the next
// write to the same target; one a running write holds (it is locked from before its name appears
// until after it took the target's name) is never touched.
class SafeReplace {
 public:
  SafeReplace() = default;
  SafeReplace(const SafeReplace&) = delete;
  SafeReplace& operator=(const SafeReplace&) = delete;
  // A write that was never committed is discarded.
  ~SafeReplace() { discard(); }

  // Prepares the write of `dest`. Returns 0, an errno, or kNotRegularFile.
  int open(const std::string& dest, std::optional<mode_t> mode = std::nullopt);
  // The descriptor to write the new contents to (after a successful open).
  int fd() const { return fd_.get(); }
  // Makes the written contents the target's. Returns 0 or an errno; on failure the write is
  // discarded.
  int commit();
  // Drops what was written: the temporary file is removed (a target written in place keeps what
  // reached it).
  void discard();

  // The file that is replaced: the target, or the file its symbolic link points to.
  const std::filesystem::path& target() const { return target_; }
  bool in_place() const { return in_place_; }

 private:
  int open_in_place(std::optional<mode_t> mode);
  int create_temp(const std::filesystem::path& dir, const std::string& prefix);
  int copy_into_target();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  UniqueFd fd_;
  bool in_place_ = false;
  bool elsewhere_ = false;  // the temporary file is in the cache folder, copied into the target
};

}  // namespace qv
