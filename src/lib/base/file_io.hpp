#pragma once
#include <cstddef>
#include <string_view>

namespace qv {

// Writes all `len` bytes, retrying short writes and interruptions. Returns 0 or an errno.
int write_all(int fd, const void* data, std::size_t len);

// Copies everything from `in` (at its offset) to `out`, in the kernel where it can.
// Returns 0 or an errno.
int copy_fd(int in, int out);

// True when the text holds a NUL byte, which no path or argument passed to the system can carry.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The system's text for a path or argument with a NUL byte in it.
inline constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";

}  // namespace qv
