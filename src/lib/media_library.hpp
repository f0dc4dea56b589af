#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace qv {

// One file of a listing.
struct MediaEntry {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since the epoch; 0 when unknown or before it
};
void to_json(Json& j, const MediaEntry& e);

// The folder of a media kind below `root`, created with its parents.
// Fails with "未知附件类型：{}", "附件根目录未设置" or "创建目录失败：{}".
std::filesystem::path kind_dir(const std::string& root, const std::string& kind);

std::string default_media_root();
void ensure_media_dirs(const std::string& root);
std::vector<MediaEntry> list_media(const std::string& root, const std::string& kind);
std::vector<MediaEntry> list_videos(const std::string& dir);
std::vector<MediaEntry> list_folder_media(const std::string& dir);
void delete_media(const std::string& path);
std::string import_media_file(const std::string& root, const std::string& kind, const std::string& src_path,
                              const std::string& filename);
std::string save_media_bytes(const std::string& root, const std::string& kind, const std::string& filename,
                             const std::vector<std::uint8_t>& data);

}  // namespace qv
