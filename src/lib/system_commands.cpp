#include "system_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/safe_replace.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace qv {

namespace {

// The system opener, or the stand-in a test names in QV_TEST_HOOK_OPENER (platform/shell.hpp).
std::string initial_opener() {
  const char* hook = std::getenv("QV_TEST_HOOK_OPENER");
  return hook != nullptr && hook[0] != '\0' ? std::string(hook) : std::string("/usr/bin/xdg-open");
}

std::mutex g_opener_mutex;
std::string g_opener = initial_opener();

std::string opener_program() {
  std::lock_guard lock(g_opener_mutex);
  return g_opener;
}

// A standard file copy: dest is created or replaced, gets the contents and the permission bits
// of src. The copy is written beside dest and takes its name when complete, so a failed copy
// leaves an earlier dest whole. Returns 0 or an errno; kNotRegularFile when src is not a regular
// file, kDestNotRegular when dest is something else than a regular file (a FIFO, a device: never
// waited on).
constexpr int kDestNotRegular = -2;

int copy_contents(const std::string& src, const std::string& dest, SafeReplace& out) {
  UniqueFd in;
  struct stat st {};
  if (int err = open_regular(src, O_RDONLY, 0, in, &st)) return err;
  // dest is src itself (the same path, a link to it, a hard link): its contents already are what
  // the copy would write.
  struct stat existing {};
  if (::stat(dest.c_str(), &existing) == 0 && existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) return 0;
  if (int err = out.open(dest, st.st_mode & 07777)) return err == kNotRegularFile ? kDestNotRegular : err;
  if (int err = copy_fd(in.get(), out.fd())) return err;
  return out.commit();
}

}  // namespace

void set_system_opener_for_testing(std::string program) {
  std::lock_guard lock(g_opener_mutex);
  g_opener = std::move(program);
}

void run_system_opener(const std::string& target) {
  const std::string program = opener_program();
  if (has_nul(target)) fail("nul byte found in provided data");
  ProcessOptions opts;
  opts.capture_output = false;
  ProcessResult r;
  try {
    r = run_process({program, target}, opts);
  } catch (const std::system_error& e) {
    fail(os_error_text(e.code()));
  }
  if (!r.success()) {
    fail(fmt::format("Launcher \"{}\" \"{}\" failed with {}", program, target, r.status_text()));
  }
}

std::uint64_t stat_file(const std::string& path) {
  if (has_nul(path)) fail(fmt::format("读取文件信息失败：{}", kNulInPathText));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(fmt::format("读取文件信息失败：{}", os_error_text(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

std::string copy_file(const std::string& src, const std::string& dest) {
  if (has_nul(dest)) fail(fmt::format("创建目录失败：{}", kNulInPathText));
  create_parent_dir(dest);
  if (has_nul(src)) fail(fmt::format("复制失败：{}", kNulInPathText));
  SafeReplace out;
  int err = copy_contents(src, dest, out);
  if (err == kNotRegularFile) fail("复制失败：the source path is neither a regular file nor a symlink to a regular file");
  if (err == kDestNotRegular) fail("复制失败：the destination path is not a regular file");
  if (err != 0) fail(fmt::format("复制失败：{}", out.error_text(err)));
  return lossy_utf8(dest);
}

void ensure_dir(const std::string& path) {
  if (trim(path).empty()) fail("目录路径为空");
  if (has_nul(path)) fail(fmt::format("创建目录失败：{}", kNulInPathText));
  try {
    create_dir_all(path);
  } catch (const std::system_error& e) {
    fail(fmt::format("创建目录失败：{}", os_error_text(e.code())));
  }
}

void reveal_path(const std::string& path) {
  std::string target = path;
  struct stat st {};
  // A path with a NUL byte is measured by nothing (the opener then refuses it), never by the
  // shorter path in front of the NUL.
  if (!has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) target = parent.string();
  }
  run_system_opener(target);
}

void open_external(const std::string& url) { run_system_opener(url); }

void run_installer(AppHandle& app, const std::string& path) {
  struct stat st {};
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) fail("安装包不存在，请重新下载");
  run_system_opener(path);
  app.request_exit(0);
}

std::string save_bytes_as(const std::string& dest, const std::vector<std::uint8_t>& data) {
  if (has_nul(dest)) fail(fmt::format("创建目录失败：{}", kNulInPathText));
  create_parent_dir(dest);
  SafeReplace out;
  int err = out.open(dest);
  if (err == kNotRegularFile) fail("写入失败：the destination path is not a regular file");
  if (err == 0) err = write_all(out.fd(), data.data(), data.size());
  if (err == 0) err = out.commit();
  if (err != 0) fail(fmt::format("写入失败：{}", out.error_text(err)));
  return lossy_utf8(dest);
}

std::string app_platform() { return "linux-x86_64"; }

}  // namespace qv
