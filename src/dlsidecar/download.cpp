// The download command: fetches the manifest's archive with progress events (the transfer runs on
// the transfer loop, its callbacks on the loop thread), then verifies and installs it on the
// blocking pool.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <future>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/http.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/transfer_loop.hpp"
#include "base/unique_fd.hpp"
#include "sidecar.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

const char* reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One transfer of the archive into the download file.
struct Transfer {
  AppHandle& app;
  const DownloadLimits& limits;
  fs::path file;
  std::uint64_t manifest_size = 0;
  CURL* curl = nullptr;

  bool head_done = false;
  bool saw_location = false;  // in the header block being read
  std::optional<std::string> error;  // our own failure, reported instead of the client's
  UniqueFd fd;
  std::uint64_t total = 0;
  std::uint64_t written = 0;
  Clock::time_point timer;
  std::vector<char> buffer;

  bool flush_buffer() {
    if (int err = write_all(fd.get(), buffer.data(), buffer.size()); err != 0) {
      error = fmt::format("写入失败：{}", os_error_text(err));
      return false;
    }
    buffer.clear();
    return true;
  }

  // The head of the final response has arrived.
  bool on_head() {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return true;  // an interim response; the real one follows
    if (code >= 300 && code < 400 && saw_location) return true;  // followed by the client
    head_done = true;
    if (code < 200 || code > 299) {
      error = fmt::format("下载失败：HTTP {:03} {}", code, reason_phrase(code));
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total = length >= 0 ? static_cast<std::uint64_t>(length) : manifest_size;
    emit_sidecar_progress(app, "download", 0, total);
    fd.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
      error = fmt::format("创建临时文件失败：{}", os_error_text(errno));
      return false;
    }
    buffer.reserve(1 << 20);
    timer = Clock::now();
    return true;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      t->saw_location = false;
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      t->saw_location = true;
    } else if (line == "\r\n" || line == "\n") {
      if (!t->on_head()) return 0;
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    if (!t->head_done || !t->fd) return 0;
    t->buffer.insert(t->buffer.end(), data, data + len);
    if (t->buffer.size() >= (1u << 20) && !t->flush_buffer()) return 0;
    t->written += len;
    auto now = Clock::now();
    if (now - t->timer >= t->limits.progress_interval) {
      emit_sidecar_progress(t->app, "download", t->written, t->total);
      t->timer = now;
    }
    return len;
  }
};

std::atomic<bool> g_download_running{false};

constexpr const char* kInstallRunningText = "组件正在下载安装中，请等待当前任务完成后再试。";

}  // namespace

void emit_sidecar_progress(AppHandle& app, std::string_view phase, std::uint64_t downloaded, std::uint64_t total) {
  Json payload = Json::object();
  payload["phase"] = std::string(phase);
  payload["downloaded"] = downloaded;
  payload["total"] = total;
  try {
    app.emit("kst-sidecar-progress", payload);
  } catch (...) {
    // a progress event that cannot be delivered never stops the work
  }
}

void dl_sidecar_download(AppHandle& app, const SidecarPlaces& places, const DownloadLimits& limits) {
  // Two runs would write the same download and staging files: one at a time.
  if (g_download_running.exchange(true)) fail(kInstallRunningText);
  struct Release {
    ~Release() { g_download_running.store(false); }
  } release;

  Json state = sidecar_status(places);
  if (state["installed"].get<bool>()) {
    emit_sidecar_progress(app, "done", 1, 1);
    return;
  }
  ResolvedManifest m = read_manifest(places);
  if (trim(m.url).empty()) fail("组件清单未配置下载地址（url 为空）。");
  if (trim(m.version).empty()) fail("组件清单缺少版本号，无法安装。");
  // The version becomes a folder name under the installation root.
  if (!is_plain_version(m.version)) fail(fmt::format("组件清单的版本号（{}）不能用作目录名，无法安装。", m.version));
  // Downloaded code is never installed unchecked.
  std::string expected(trim(m.sha256));
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (expected.empty()) fail("组件清单缺少校验值，无法安装。");
  if (!is_sha256_hex(expected)) fail("组件清单的校验值格式不对，无法安装。");

  fs::path root = sidecar_root(places);
  try {
    create_dir_all(root);
  } catch (const std::system_error& e) {
    fail(fmt::format("创建目录失败：{}", os_error_text(e.code())));
  }
  // Another process of this user (a second copy of the program, the command driver) installing
  // into the same root would truncate this run's download file under it: the root folder itself
  // is locked for the whole run, and a second run is refused while the lock is held. The lock
  // goes with the descriptor, so a run that ends in any way (even killed) releases it.
  UniqueFd root_lock(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_lock) fail(fmt::format("无法锁定组件目录：{}", os_error_text(errno)));
  while (::flock(root_lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) fail(kInstallRunningText);
    fail(fmt::format("无法锁定组件目录：{}", os_error_text(errno)));
  }
  // A run of another process may have installed this version since the first look.
  if (sidecar_status(places)["installed"].get<bool>()) {
    emit_sidecar_progress(app, "done", 1, 1);
    return;
  }

  try {
    stop_sidecar();
  } catch (...) {
    // whatever the stop answers, the install goes on
  }
  fs::path download_file = root / kDownloadFileName;

  CurlHandle curl = make_curl();
  if (!curl) fail("初始化下载失败：cannot create an HTTP client");
  Transfer t{app, limits, download_file, m.size, curl.get(), false, false, std::nullopt, UniqueFd(), 0, 0, Clock::now(), {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, m.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  // A transfer that stalls ends with an error instead of hanging for ever.
  set_stall_rule(c, limits.low_speed_seconds, limits.low_speed_bytes);
  // The transfer moves on the shared transfer loop with the others; this job's own thread waits.
  CURLcode rc = perform_on_loop(c);
  if (t.error) fail(*t.error);
  if (rc != CURLE_OK) {
    // A stall is told in the one text of the stall rule, as file transfers tell it.
    std::string text = rc == CURLE_OPERATION_TIMEDOUT ? stall_text(limits.low_speed_seconds, limits.low_speed_bytes)
                       : head_too_large(rc, t.head_done) ? std::string(kHeadTooLargeText)
                                                         : curl_error_text(rc, errbuf);
    if (!t.head_done) fail(fmt::format("下载失败：{}", text));
    fail(fmt::format("下载中断：{}", text));
  }
  if (!t.head_done || !t.fd) fail("下载失败：no response");
  if (!t.flush_buffer()) fail(*t.error);
  emit_sidecar_progress(app, "download", t.written, std::max(t.total, t.written));
  if (::close(t.fd.release()) != 0) fail(fmt::format("落盘失败：{}", os_error_text(errno)));
  std::uint64_t total = t.total;

  // Verification and unpacking run on the blocking pool while this task waits.
  std::promise<std::optional<std::string>> job;
  auto answer = job.get_future();
  boost::asio::post(blocking_pool(), [&] {
    try {
      verify_and_extract(app, expected, m.version, root, download_file);
      job.set_value(std::nullopt);
    } catch (const CommandError& e) {
      job.set_value(std::string(e.what()));
    } catch (...) {
      job.set_exception(std::current_exception());
    }
  });
  std::optional<std::string> job_error;
  try {
    job_error = answer.get();
  } catch (const std::exception& e) {
    fail(fmt::format("安装任务异常：{}", e.what()));
  } catch (...) {
    fail("安装任务异常：unknown failure");
  }
  ::unlink(download_file.c_str());
  if (job_error) fail(*job_error);
  std::uint64_t shown = total == 0 ? 1 : total;
  emit_sidecar_progress(app, "done", shown, shown);
}

}  // namespace qv
