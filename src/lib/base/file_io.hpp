#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace qv {

// Writes all `len` bytes, retrying short writes and interruptions. Returns 0 or an errno.
int write_all(int fd, const void* data, std::size_t len);

// Copies everything from `in` (at its offset) to `out`, in the kernel where it can.
// Returns 0 or an errno.
int copy_fd(int in, int out);

// open_regular's answer for a path that names a FIFO, a device, a socket or a folder.
inline constexpr int kNotRegularFile = -1;

// Opens `path` (open(2) flags and mode) without ever waiting on a FIFO or device, and only when it
// is a regular file (after links). Answers 0 with `out` and `st` filled, an errno, or
// kNotRegularFile. O_TRUNC is applied only once the file is known to be a regular one.
int open_regular(const std::string& path, int flags, mode_t mode, UniqueFd& out, struct stat* st);

// True when the text holds a NUL byte, which no path or argument passed to the system can carry.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The system's text for a path or argument with a NUL byte in it.
inline constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";

}  // namespace qv
