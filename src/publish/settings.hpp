#pragma once
#include <string_view>

namespace qv::publish {

// Creator sites the publisher drives. Only the hosts are settings; the page paths, query keys
// and selectors of each site are fixed in the platform table.
inline constexpr std::string_view kXiaohongshuCreatorSite = "https://creator.xiaohongshu.com";
inline constexpr std::string_view kDouyinCreatorSite = "https://creator.douyin.com";

// Test hook: when this environment variable names an existing file, `find_edge` returns it
// before looking at the fixed install locations. Tests point it at a wrapper script that starts
// a headless Chromium; it is never set in normal use.
inline constexpr const char* kTestEdgePathHook = "QV_TEST_HOOK_EDGE_PATH";

}  // namespace qv::publish
