#include "media_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_mask.hpp"
#include "base/file_io.hpp"
#include "base/natural_order.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/unique_name.hpp"

namespace qv {

namespace {

struct KindFolder {
  std::string_view kind;
  std::string_view folder;
};
constexpr std::array<KindFolder, 4> kKinds{{
    {"source-video", "source-videos"},
    {"voice", "voices"},
    {"talking-head", "talking-heads"},
    {"output", "outputs"},
}};

constexpr std::array<std::string_view, 6> kVideoExtensions{"mp4", "mov", "m4v", "webm", "mkv", "avi"};
constexpr std::array<std::string_view, 12> kFolderMediaExtensions{"jpg", "jpeg", "png", "webp", "bmp", "heic",
                                                                 "mp4", "mov", "m4v", "webm", "mkv", "avi"};


// The lower-cased extension of a file name: the text after its last "." unless that "." comes
// first; none when there is none or it is not valid UTF-8.
std::optional<std::string> lower_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  bool ascii = std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_lower(ext);
  if (lossy_utf8(ext) != ext) return std::nullopt;
  return unicode_lower(ext);
}

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view ext) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Lists the regular files of `dir` (no links, folders or special files) in the order the
// folder gives them, keeping only the extensions of `filter` when given. Returns the errno
// when the folder cannot be opened.
template <std::size_t N>
int scan_folder(const std::string& dir, const std::array<std::string_view, N>* filter, std::vector<MediaEntry>& out) {
  if (has_nul(dir)) return EINVAL;
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return errno;
  const int dfd = ::dirfd(d.get());
  // The folder joined with a name: one separator unless the folder already ends with one.
  std::string prefix = dir;
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  // A folder path that is not valid UTF-8 could only be shown changed: nothing in it is listed.
  if (lossy_utf8(prefix) != prefix) return 0;
  out.reserve(out.size() + 1024);
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d.get());
    if (ent == nullptr) break;
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (ent->d_type != DT_UNKNOWN && ent->d_type != DT_REG) continue;
    // A download in progress (or left by a crash) is no media entry.
    if (is_transfer_temp_name(name)) continue;
    // A name that is not valid UTF-8 could only be shown changed, and the changed path would
    // name another file (or none): such files are left out.
    if (lossy_utf8(name) != name) continue;
    if (filter != nullptr) {
      auto ext = lower_extension(name);
      if (!ext || !in_table(*filter, *ext)) continue;
    }
    struct stat st {};
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    MediaEntry e;
    e.name = std::string(name);
    e.path = prefix + e.name;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    out.push_back(std::move(e));
  }
  return 0;
}

void sort_newest_first(std::vector<MediaEntry>& v) {
  std::stable_sort(v.begin(), v.end(), [](const MediaEntry& a, const MediaEntry& b) { return a.mtime > b.mtime; });
}

void sort_natural(std::vector<MediaEntry>& v) {
  std::vector<std::u32string> keys;
  keys.reserve(v.size());
  for (const auto& e : v) keys.push_back(natural_key(e.name));
  std::vector<std::size_t> order(v.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return natural_compare(keys[a], keys[b]) < 0; });
  std::vector<MediaEntry> sorted;
  sorted.reserve(v.size());
  for (std::size_t i : order) sorted.push_back(std::move(v[i]));
  v = std::move(sorted);
}

// Closes a file made by a write, reporting a failure to store what was written.
int close_created(CreatedFile& file) { return ::close(file.fd.release()) != 0 ? errno : 0; }

// A write into the library that failed leaves nothing behind: the file it made is removed.
void remove_created(CreatedFile& file) {
  file.fd.reset();
  ::unlink(file.path.c_str());
}

}  // namespace

void to_json(Json& j, const MediaEntry& e) {
  j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["size"] = e.size;
  j["mtime"] = e.mtime;
}

fs::path kind_dir(const std::string& root, const std::string& kind) {
  auto it = std::find_if(kKinds.begin(), kKinds.end(), [&](const KindFolder& k) { return k.kind == kind; });
  if (it == kKinds.end()) fail(fmt::format("未知附件类型：{}", kind));
  if (trim(root).empty()) fail("附件根目录未设置");
  if (has_nul(root)) fail(fmt::format("创建目录失败：{}", kNulInPathText));
  fs::path dir = fs::path(root) / std::string(it->folder);
  try {
    create_dir_all(dir);
  } catch (const std::system_error& e) {
    fail(fmt::format("创建目录失败：{}", os_error_text(e.code())));
  }
  return dir;
}

std::string default_media_root() {
  fs::path root = app_data_dir() / "attachments";
  try {
    create_dir_all(root);
  } catch (const std::system_error& e) {
    fail(fmt::format("创建附件目录失败：{}", os_error_text(e.code())));
  }
  return path_text(root);
}

void ensure_media_dirs(const std::string& root) {
  for (const auto& k : kKinds) kind_dir(root, std::string(k.kind));
}

std::vector<MediaEntry> list_media(const std::string& root, const std::string& kind) {
  fs::path dir = kind_dir(root, kind);
  std::vector<MediaEntry> out;
  scan_folder<1>(dir.native(), nullptr, out);
  sort_newest_first(out);
  return out;
}

std::vector<MediaEntry> list_videos(const std::string& dir) {
  std::vector<MediaEntry> out;
  scan_folder(dir, &kVideoExtensions, out);
  sort_newest_first(out);
  return out;
}

std::vector<MediaEntry> list_folder_media(const std::string& dir) {
  std::vector<MediaEntry> out;
  if (has_nul(dir)) fail(fmt::format("读取文件夹失败：{}", kNulInPathText));
  if (int err = scan_folder(dir, &kFolderMediaExtensions, out)) fail(fmt::format("读取文件夹失败：{}", os_error_text(err)));
  sort_natural(out);
  return out;
}

void delete_media(const std::string& path) {
  if (has_nul(path)) fail(fmt::format("删除失败：{}", kNulInPathText));
  if (::unlink(path.c_str()) != 0) fail(fmt::format("删除失败：{}", os_error_text(errno)));
}

std::string import_media_file(const std::string& root, const std::string& kind, const std::string& src_path,
                              const std::string& filename) {
  fs::path dir = kind_dir(root, kind);
  std::string wanted = filename;
  if (trim(filename).empty()) {
    auto last = last_component(src_path);
    wanted = last && lossy_utf8(*last) == *last ? *last : "file";
  }
  if (has_nul(src_path)) fail(fmt::format("复制失败：{}", kNulInPathText));
  UniqueFd in;
  struct stat st {};
  int err = open_regular(src_path, O_RDONLY, 0, in, &st);
  if (err == kNotRegularFile) fail("复制失败：the source path is neither a regular file nor a symlink to a regular file");
  if (err != 0) fail(fmt::format("复制失败：{}", os_error_text(err)));
  // The copy keeps the permission bits, never set-user-ID, set-group-ID or sticky.
  const mode_t mode = st.st_mode & 0777;
  CreatedFile out;
  try {
    out = create_unique_file(dir, wanted, mode);
  } catch (const std::system_error& e) {
    fail(fmt::format("复制失败：{}", os_error_text(e.code())));
  }
  err = copy_fd(in.get(), out.fd.get());
  if (err == 0 && ::fchmod(out.fd.get(), copied_mode(out.path, mode)) != 0) err = errno;
  if (err == 0) err = close_created(out);
  if (err != 0) {
    remove_created(out);
    fail(fmt::format("复制失败：{}", os_error_text(err)));
  }
  return path_text(out.path);
}

std::string save_media_bytes(const std::string& root, const std::string& kind, const std::string& filename,
                             const std::vector<std::uint8_t>& data) {
  fs::path dir = kind_dir(root, kind);
  CreatedFile out;
  try {
    out = create_unique_file(dir, filename, 0666);
  } catch (const std::system_error& e) {
    fail(fmt::format("写入失败：{}", os_error_text(e.code())));
  }
  int err = write_all(out.fd.get(), data.data(), data.size());
  if (err == 0) err = close_created(out);
  if (err != 0) {
    remove_created(out);
    fail(fmt::format("写入失败：{}", os_error_text(err)));
  }
  return path_text(out.path);
}

}  // namespace qv
