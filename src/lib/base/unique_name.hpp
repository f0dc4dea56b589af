#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace qv {

// The last component of a path as a file name would be taken from it: trailing slashes and "."
// components are ignored; none for "", "/", "." or a path ending in "..".
std::optional<std::string> last_component(std::string_view path);

// The longest file name the system takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Temporary files of transfers are named ".qv-<16 hex digits of the destination's name>-<random>.part":
// short whatever the destination is called, recognisable by listings (which skip them) and by a
// later transfer to the same destination (which removes one left by a crash).
std::string transfer_temp_prefix(std::string_view dest_name);
bool is_transfer_temp_name(std::string_view name);

// A name made safe for one folder level: / \ : * ? " < > | and control characters become "_",
// white space is trimmed at both ends, then leading and trailing dots; "file" when nothing is left.
// A name longer than the system takes is shortened at a character boundary, keeping its extension.
std::string clean_file_name(std::string_view wanted);

// Every candidate path for `wanted` in `folder`, in the order they are tried: the cleaned name,
// then "<stem>-1.<ext>" ... "<stem>-9999.<ext>" (no ".<ext>" when the name has none).
class UniqueNameCandidates {
 public:
  UniqueNameCandidates(const std::filesystem::path& folder, std::string_view wanted);
  // The next candidate, or none after the numbered ones are used up.
  std::optional<std::filesystem::path> next();
  // "<stem>-<number>.<ext>" in the folder.
  std::filesystem::path numbered(unsigned long long number) const;

 private:
  std::filesystem::path folder_;
  std::string name_, stem_, ext_;
  bool has_ext_ = false;
  int n_ = -1;
};

// A path in `folder` for `wanted` at which nothing exists yet (following symbolic links).
// When the 9,999 numbered names are all taken, the current time in milliseconds is the number.
std::filesystem::path unique_file_name(const std::filesystem::path& folder, std::string_view wanted);

struct CreatedFile {
  std::filesystem::path path;
  UniqueFd fd;
};

// Creates a new file for `wanted` in `folder` exclusively (O_EXCL), opened for writing with
// `mode`: a name that exists, or that appears between the test and the creation, is passed over
// for the next free one, so no file is ever overwritten. Throws std::system_error (errno) when
// the file cannot be created for another reason.
CreatedFile create_unique_file(const std::filesystem::path& folder, std::string_view wanted, mode_t mode);

}  // namespace qv
