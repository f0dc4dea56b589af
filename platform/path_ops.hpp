#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qv::path_ops {

// POSIX path helpers of the interface's path service. Purely lexical: nothing touches the disk.
std::string normalize(std::string_view path);                // "." for an empty result, no trailing "/"
std::string join(const std::vector<std::string>& parts);     // empty parts skipped, then normalized
std::string resolve(const std::vector<std::string>& parts);  // right to left until absolute, from cwd
std::string basename(std::string_view path, std::string_view ext = {});
std::string dirname(std::string_view path);
std::string extname(std::string_view path);  // without the dot; "" when there is none
bool is_absolute(std::string_view path);

}  // namespace qv::path_ops
