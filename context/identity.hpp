#pragma once
#include <string_view>

namespace qv::identity {

inline constexpr std::string_view kProductName = "qovra-vantle";
inline constexpr std::string_view kVersion = "1.3.8";
// Reverse-domain bundle identifier; names the per-user data folder.
inline constexpr std::string_view kIdentifier = "com.qovra.vantle";
inline constexpr std::string_view kWindowTitle = "qovra工具平台";

}  // namespace qv::identity
