#pragma once
#include <filesystem>
#include <system_error>

namespace qv::sidecar {

// Removes `path` and, when it is a real folder, everything in it. A symbolic link is removed
// itself and never followed, at the top or anywhere below, so nothing outside `path` is touched.
// Folders without permissions are opened up by their owner on the way. Answers the first error.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace qv::sidecar
