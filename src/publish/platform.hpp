#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"

namespace qv::publish {

// What the publisher knows about one creator site.
struct PlatformConf {
  std::string display_name;
  std::string login_url;
  std::string image_post_url;
  std::string video_post_url;
  std::vector<std::string> upload_selectors;
  std::vector<std::string> title_selectors;
  std::vector<std::string> body_selectors;
  std::string publish_button_text;
  unsigned max_images = 0;
};

// The row of "xiaohongshu" or "douyin" (exact match); null for anything else.
const PlatformConf* platform_conf(std::string_view platform);

// Local remote-debugging port of a platform's browser: 9333, 9334, or 9335 for any other text.
std::uint16_t debug_port_for(std::string_view platform);

// The first existing entry among the fixed install locations of Microsoft Edge (after the test
// hook's program, when it names one).
std::optional<std::filesystem::path> find_edge();
// The same search over the given locations in place of the fixed ones.
std::optional<std::filesystem::path> find_edge(const std::vector<std::string>& locations);

// The fixed install locations, in the order they are tried.
const std::vector<std::string>& edge_install_locations();

// "<app data>/publish-profile-<id>" with <id> reduced to ASCII letters, digits and '-';
// created with its parents. Throws CommandError with the system's text.
std::filesystem::path profile_dir(std::string_view platform);

// Asks 127.0.0.1:<port>/json/version (2 s, never through a proxy) whether a Chromium-family
// browser listens there; returns the version endpoint URL or none.
std::optional<std::string> probe_devtools(std::uint16_t port);

// Starts the browser detached from us (own session, no descriptors of ours, reaped by the
// system) with the debugging port, profile folder and start URL. Throws std::system_error when
// it cannot be started.
void launch_edge(const std::filesystem::path& edge, std::uint16_t port, const std::filesystem::path& profile,
                 const std::string& start_url);

// Command: opens the platform's login page in its browser and returns at once.
void platform_login(AppHandle& app, const std::string& platform);

}  // namespace qv::publish
