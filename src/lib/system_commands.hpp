#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/app_handle.hpp"

namespace qv {

std::uint64_t stat_file(const std::string& path);
std::string copy_file(const std::string& src, const std::string& dest);
void ensure_dir(const std::string& path);
void reveal_path(const std::string& path);
void open_external(const std::string& url);
void run_installer(AppHandle& app, const std::string& path);
std::string save_bytes_as(const std::string& dest, const std::vector<std::uint8_t>& data);
std::string app_platform();

// The system opener: runs it with one target and waits. Fails with "Launcher {} failed with {}"
// or, when it cannot start, the system's error text alone.
void run_system_opener(const std::string& target);

// Replaces the opener program (tests and the command-line driver only; the app never calls it).
void set_system_opener_for_testing(std::string program);

}  // namespace qv
