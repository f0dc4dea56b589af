#include "file_transfer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/http.hpp"
#include "base/paths.hpp"
#include "base/safe_replace.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/unique_name.hpp"
#include "transfer_support.hpp"

namespace qv {

namespace {

constexpr const char* kUserAgent = "vantle-desktop/0.1";
constexpr long kDownloadBufferSize = 512 * 1024;  // bytes per receive
constexpr long kUploadBufferSize = 1024 * 1024;   // at most 1 MiB per file read
constexpr long kConnectTimeoutSeconds = 30;


// One request of ours: the shared client setup, our User-Agent, the error buffer and headers.
class Request {
 public:
  explicit Request(const std::string& url) : curl_(make_curl()) {
    if (!curl_) fail("builder error: failed to initialise the HTTP client");
    if (has_nul(url)) fail("builder error: invalid URL");
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_ERRORBUFFER, errbuf_);
    errbuf_[0] = '\0';
    // No "Expect: 100-continue" round trip before a body.
    add_header("Expect:");
    // A peer that never answers, or stops sending, ends the transfer; a slow but moving one goes on.
    stall_ = stall_seconds();
    set(CURLOPT_CONNECTTIMEOUT, std::min(kConnectTimeoutSeconds, stall_));
    set_stall_rule(handle(), stall_);
  }

  template <typename T>
  void set(CURLoption opt, T value) {
    curl_easy_setopt(curl_.get(), opt, value);
  }

  void add_header(const std::string& line) {
    curl_slist* l = curl_slist_append(headers_.get(), line.c_str());
    if (l == nullptr) fail("builder error: out of memory");
    if (!headers_) headers_.reset(l);
  }

  // The bearer rule: "Authorization: Bearer <token>" when the token is not empty.
  void bearer(const std::string& token) {
    if (token.empty()) return;
    if (!valid_header_value(token)) fail("builder error: failed to parse header value");
    add_header("Authorization: Bearer " + token);
  }

  CURLcode perform() {
    set(CURLOPT_HTTPHEADER, headers_.get());
    return curl_easy_perform(curl_.get());
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  std::string content_type() const {
    char* ct = nullptr;
    curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_TYPE, &ct);
    return ct != nullptr ? ct : "";
  }

  std::string error_text(CURLcode rc) const {
    if (rc == CURLE_OPERATION_TIMEDOUT) return stall_text(stall_);
    return curl_error_text(rc, errbuf_);
  }
  CURL* handle() const { return curl_.get(); }

 private:
  CurlHandle curl_;
  CurlList headers_;
  char errbuf_[CURL_ERROR_SIZE];
  long stall_ = kStallSeconds;
};

bool success_status(long status) { return status >= 200 && status <= 299; }

// Watches the response header lines to tell whether the head of the answer itself arrived (not
// only an interim 1xx or a redirect that is being followed).
struct ResponseHead {
  bool complete = false;  // the blank line after the last status line's headers was seen
  bool location = false;  // that response carries a Location header

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<ResponseHead*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      self->complete = false;
      self->location = false;
    } else if (line == "\r\n" || line == "\n") {
      self->complete = true;
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      self->location = true;
    }
    return size * n;
  }

  // True when `status` with these headers is the answer (rather than a step before it).
  bool answered(long status) const {
    if (!complete || status < 200) return false;
    const bool followed_redirect = status >= 300 && status <= 399 && status != 304 && location;
    return !followed_redirect;
  }
};

// --- download -------------------------------------------------------------------------------

struct Download {
  CURL* curl = nullptr;
  fs::path dest;
  SafeReplace file;  // written beside dest, renamed over it at the end
  bool opened = false;
  bool bad_status = false;
  int write_error = 0;
  std::uint64_t written = 0;

  // Creates dest's folder and the file the body is written to. Returns an errno, or
  // kNotRegularFile when dest names something other than a file.
  int open_temp() {
    opened = true;
    fs::path parent = dest.parent_path();
    if (!parent.empty()) {
      try {
        create_dir_all(parent);
      } catch (const std::system_error&) {
        // Reported by the creation of the file below.
      }
    }
    return file.open(dest.native());
  }

  void discard() { file.discard(); }

  static std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Download*>(user);
    const std::size_t len = size * n;
    if (!self->opened) {
      long status = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
      if (!success_status(status)) {
        self->bad_status = true;
        return CURL_WRITEFUNC_ERROR;
      }
      if (int err = self->open_temp()) {
        self->write_error = err;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (int err = write_all(self->file.fd(), data, len)) {
      self->write_error = err;
      return CURL_WRITEFUNC_ERROR;
    }
    self->written += len;
    return len;
  }
};

// The answer for a failure to create or write dest.
std::string download_write_error_text(int err) {
  return err == kNotRegularFile ? std::string("the destination path is not a regular file") : os_error_text(err);
}

// The end of a download whose whole body arrived: the file (made now for an empty body) takes
// dest's name. Answers the byte count, or fails with the system's text and nothing left behind.
std::uint64_t finish_download(Download& dl) {
  if (!dl.opened) {
    if (int err = dl.open_temp()) {
      dl.discard();
      fail(download_write_error_text(err));
    }
  }
  if (int err = dl.file.commit()) fail(download_write_error_text(err));
  return dl.written;
}

// --- uploads --------------------------------------------------------------------------------

struct FileSource {
  int fd = -1;
  int read_error = 0;

  static std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<FileSource*>(user);
    for (;;) {
      ssize_t r = ::read(self->fd, buf, size * n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      self->read_error = errno;
      return CURL_READFUNC_ABORT;
    }
  }

  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<FileSource*>(user);
    return ::lseek(self->fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
  }
};

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}


// Sends the prepared request and builds the answer from its response.
UploadResult send_upload(Request& req, FileSource& source) {
  std::string body;
  ResponseHead head;
  req.set(CURLOPT_WRITEFUNCTION, &collect_body);
  req.set(CURLOPT_WRITEDATA, &body);
  req.set(CURLOPT_HEADERFUNCTION, &ResponseHead::on_header);
  req.set(CURLOPT_HEADERDATA, &head);
  CURLcode rc = req.perform();
  const long status = req.status();
  if (rc != CURLE_OK) {
    if (source.read_error != 0) fail(os_error_text(source.read_error));
    // No answer at all is a failure; an answer whose body could not be read is still an answer.
    if (!head.answered(status)) fail(req.error_text(rc));
  }
  UploadResult result;
  result.status = static_cast<std::uint16_t>(status);
  result.ok = success_status(status);
  result.body = rc == CURLE_OK ? decode_body(body, req.content_type()) : std::string();
  return result;
}

// Opens a file to send: only a regular file (never waiting on a FIFO or device).
UniqueFd open_for_sending(const std::string& path, const char* prefix, struct stat* st) {
  if (has_nul(path)) fail(fmt::format("{}{}", prefix, kNulInPathText));
  UniqueFd fd;
  int err = open_regular(path, O_RDONLY, 0, fd, st);
  if (err == kNotRegularFile) {
    struct stat any {};
    if (::stat(path.c_str(), &any) == 0 && S_ISDIR(any.st_mode)) fail(fmt::format("{}{}", prefix, os_error_text(EISDIR)));
    fail(fmt::format("{}not a regular file", prefix));
  }
  if (err != 0) fail(fmt::format("{}{}", prefix, os_error_text(err)));
  return fd;
}

}  // namespace

void to_json(Json& j, const UploadResult& r) {
  j = Json::object();
  j["status"] = r.status;
  j["ok"] = r.ok;
  j["body"] = r.body;
}

std::uint64_t download_file(const std::string& url, const std::string& token, const std::string& dest) {
  Request req(url);
  req.bearer(token);
  Download dl;
  dl.curl = req.handle();
  dl.dest = fs::path(dest);
  req.set(CURLOPT_BUFFERSIZE, kDownloadBufferSize);
  req.set(CURLOPT_WRITEFUNCTION, &Download::on_data);
  req.set(CURLOPT_WRITEDATA, &dl);
  ResponseHead head;
  req.set(CURLOPT_HEADERFUNCTION, &ResponseHead::on_header);
  req.set(CURLOPT_HEADERDATA, &head);
  if (has_nul(dest)) fail(kNulInPathText);
  CURLcode rc = req.perform();
  // An error status counts even when its body then breaks off before a byte of it arrived.
  if (dl.bad_status || ((rc == CURLE_OK || head.answered(req.status())) && !success_status(req.status()))) {
    dl.discard();
    fail(fmt::format("下载失败：HTTP {}", req.status()));
  }
  if (dl.write_error != 0) {
    dl.discard();
    fail(download_write_error_text(dl.write_error));
  }
  if (rc != CURLE_OK) {
    dl.discard();
    fail(req.error_text(rc));
  }
  return finish_download(dl);
}

UploadResult put_file(const std::string& url, const std::string& file_path) {
  struct stat st {};
  UniqueFd fd = open_for_sending(file_path, "打开文件失败：", &st);

  Request req(url);
  FileSource source{fd.get()};
  req.set(CURLOPT_UPLOAD, 1L);
  req.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  req.set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  req.set(CURLOPT_READFUNCTION, &FileSource::on_read);
  req.set(CURLOPT_READDATA, &source);
  req.set(CURLOPT_SEEKFUNCTION, &FileSource::on_seek);
  req.set(CURLOPT_SEEKDATA, &source);
  return send_upload(req, source);
}

UploadResult upload_file(const std::string& url, const std::string& token, const std::string& file_path) {
  struct stat st {};
  UniqueFd fd = open_for_sending(file_path, "读取文件失败：", &st);
  std::optional<std::string> name = last_component(file_path);

  Request req(url);
  req.bearer(token);
  FileSource source{fd.get()};
  struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
  };
  std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(req.handle()));
  if (!form) fail("builder error: failed to prepare the form");
  curl_mimepart* part = curl_mime_addpart(form.get());
  curl_mime_name(part, "file");
  if (name) curl_mime_filename(part, lossy_utf8(*name).c_str());
  curl_mime_type(part, mime_type_for(name ? *name : std::string()).c_str());
  curl_mime_data_cb(part, static_cast<curl_off_t>(st.st_size), &FileSource::on_read,
                    &FileSource::on_seek, nullptr, &source);
  req.set(CURLOPT_MIMEPOST, form.get());
  req.set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  return send_upload(req, source);
}

}  // namespace qv
