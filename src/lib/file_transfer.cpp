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
#include <future>
#include <memory>
#include <stdexcept>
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
#include "base/transfer_loop.hpp"
#include "base/unique_fd.hpp"
#include "base/unique_name.hpp"
#include "transfer_support.hpp"

namespace qv {

namespace {

constexpr const char* kUserAgent = "vantle-desktop/0.1";
constexpr long kDownloadBufferSize = 512 * 1024;  // bytes per receive
constexpr long kUploadBufferSize = 1024 * 1024;   // at most 1 MiB per file read
constexpr long kConnectTimeoutSeconds = 30;
constexpr std::uint64_t kMaxAnswerBody = 64ull << 20;  // the most an upload's answer may carry
constexpr const char* kAnswerTooLargeText = "上传失败：服务器返回的内容超过 64 MiB";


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
    set(CURLOPT_CONNECTTIMEOUT, std::min(scaled_seconds(kConnectTimeoutSeconds), stall_));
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

  // Call once every option is set, before the request goes to the transfer loop.
  void prepare() { set(CURLOPT_HTTPHEADER, headers_.get()); }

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
  std::string refusal;  // why dest's folder may not be written (a data folder another user could change)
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
      } catch (const std::exception& e) {
        refusal = e.what();
        return EPERM;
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
std::string download_write_error_text(const Download& dl, int err) {
  if (!dl.refusal.empty()) return dl.refusal;
  return err == kNotRegularFile ? std::string("the destination path is not a regular file") : dl.file.error_text(err);
}

// The end of a download whose whole body arrived: the file (made now for an empty body) takes
// dest's name. Answers the byte count, or fails with the system's text and nothing left behind.
std::uint64_t finish_download(Download& dl) {
  if (!dl.opened) {
    if (int err = dl.open_temp()) {
      dl.discard();
      fail(download_write_error_text(dl, err));
    }
  }
  if (int err = dl.file.commit()) fail(download_write_error_text(dl, err));
  return dl.written;
}

// --- uploads --------------------------------------------------------------------------------

// The file an upload sends: exactly the length declared for it when the request was made (its
// size then). A file that grows meanwhile is sent only up to that length; one that ends before it
// ends the upload at once, as the request could only be finished with bytes that are not the file's.
struct FileSource {
  int fd = -1;
  std::uint64_t length = 0;  // declared in the request
  std::uint64_t offset = 0;  // of the next byte to send
  int read_error = 0;
  bool ended_early = false;

  static std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<FileSource*>(user);
    if (self->offset >= self->length) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, self->length - self->offset));
    for (;;) {
      ssize_t r = ::read(self->fd, buf, want);
      if (r > 0) {
        self->offset += static_cast<std::uint64_t>(r);
        return static_cast<std::size_t>(r);
      }
      if (r == 0) {
        self->ended_early = true;
        return CURL_READFUNC_ABORT;
      }
      if (errno == EINTR) continue;
      self->read_error = errno;
      return CURL_READFUNC_ABORT;
    }
  }

  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<FileSource*>(user);
    off_t at = ::lseek(self->fd, static_cast<off_t>(offset), origin);
    if (at < 0) return CURL_SEEKFUNC_FAIL;
    self->offset = static_cast<std::uint64_t>(at);
    return CURL_SEEKFUNC_OK;
  }

  std::string ended_early_text() const {
    return fmt::format("读取文件失败：文件在发送途中变短了（应发送 {} 字节，只读到 {} 字节）", length, offset);
  }
};

// The answer body of an upload, decoded as it arrives (never held twice over) and bounded: no
// backend answers an upload with more than kMaxAnswerBody bytes, and a peer that keeps sending
// must not fill the memory.
struct AnswerBody {
  CURL* curl = nullptr;
  std::optional<BodyDecoder> decoder;  // made at the first piece, once the Content-Type is known
  std::uint64_t received = 0;
  bool too_large = false;

  static std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<AnswerBody*>(user);
    const std::size_t len = size * n;
    if (!self->decoder) {
      char* ct = nullptr;
      curl_easy_getinfo(self->curl, CURLINFO_CONTENT_TYPE, &ct);
      curl_off_t declared = -1;
      curl_easy_getinfo(self->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      if (declared > static_cast<curl_off_t>(kMaxAnswerBody)) {
        self->too_large = true;
        return CURL_WRITEFUNC_ERROR;
      }
      self->decoder.emplace(ct != nullptr ? ct : "");
      if (declared > 0) self->decoder->reserve(static_cast<std::size_t>(declared));
    }
    self->received += len;
    if (self->received > kMaxAnswerBody) {
      self->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    self->decoder->feed(std::string_view(data, len));
    return len;
  }
};

// One upload in flight: the request, the file it sends and what comes back.
struct UploadJob {
  explicit UploadJob(const std::string& url) : req(url) {}
  Request req;
  UniqueFd fd;
  FileSource source;
  ResponseHead head;
  AnswerBody body;
  struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
  };
  std::unique_ptr<curl_mime, MimeDeleter> form;  // freed before the request, as libcurl asks

  void prepare() {
    body.curl = req.handle();
    req.set(CURLOPT_WRITEFUNCTION, &AnswerBody::on_data);
    req.set(CURLOPT_WRITEDATA, &body);
    req.set(CURLOPT_HEADERFUNCTION, &ResponseHead::on_header);
    req.set(CURLOPT_HEADERDATA, &head);
    req.prepare();
  }

  // Builds the answer once the request has ended with `rc`.
  UploadResult finish(CURLcode rc) {
    if (body.too_large) fail(kAnswerTooLargeText);
    const long status = req.status();
    if (source.ended_early) fail(source.ended_early_text());
    if (rc != CURLE_OK) {
      if (source.read_error != 0) fail(os_error_text(source.read_error));
      if (head_too_large(rc, head.complete)) fail(fmt::format("上传失败：{}", kHeadTooLargeText));
      // No answer at all is a failure; an answer whose body could not be read is still an answer.
      if (!head.answered(status)) fail(req.error_text(rc));
    }
    UploadResult result;
    result.status = static_cast<std::uint16_t>(status);
    result.ok = success_status(status);
    if (rc == CURLE_OK && body.decoder) result.body = body.decoder->finish();
    return result;
  }
};

// One download in flight.
struct DownloadJob {
  explicit DownloadJob(const std::string& url) : req(url) {}
  Request req;
  Download dl;
  ResponseHead head;

  // Answers the byte count once the request has ended with `rc`.
  std::uint64_t finish(CURLcode rc) {
    // An error status counts even when its body then breaks off before a byte of it arrived.
    if (dl.bad_status || ((rc == CURLE_OK || head.answered(req.status())) && !success_status(req.status()))) {
      dl.discard();
      fail(fmt::format("下载失败：HTTP {}", req.status()));
    }
    if (dl.write_error != 0) {
      dl.discard();
      fail(download_write_error_text(dl, dl.write_error));
    }
    if (rc != CURLE_OK) {
      dl.discard();
      if (head_too_large(rc, head.complete)) fail(fmt::format("下载失败：{}", kHeadTooLargeText));
      fail(req.error_text(rc));
    }
    return finish_download(dl);
  }
};

// Runs `make` and hands its value, or the text of what it threw, to `done`.
template <typename T, typename Make>
void settle(const TransferDone<T>& done, Make&& make) {
  TransferOutcome<T> outcome;
  try {
    outcome.value = make();
  } catch (const std::exception& e) {
    outcome.value.reset();
    outcome.error = e.what();
  }
  done(std::move(outcome));
}

// Prepares a job on the transfer loop with `begin` (which throws what it cannot prepare) and runs
// its request there; `done` gets what the job's finish makes of the result.
template <typename T, typename Job, typename Begin>
void start_on_loop(std::string url, TransferDone<T> done, Begin begin) {
  TransferLoop::get().post([url = std::move(url), done = std::move(done), begin = std::move(begin)]() mutable {
    std::shared_ptr<Job> job;
    try {
      job = std::make_shared<Job>(url);
      begin(*job);
    } catch (const std::exception& e) {
      done(TransferOutcome<T>{std::nullopt, e.what()});
      return;
    }
    TransferLoop::get().add(job->req.handle(), [job, done](CURLcode rc) {
      settle<T>(done, [&] { return job->finish(rc); });
    });
  });
}

// The blocking form of a start_ function: waits for the outcome on the calling thread.
template <typename T, typename Start>
T wait_for(Start start) {
  if (TransferLoop::get().in_loop_thread()) throw std::logic_error("a transfer waited for on the transfer loop");
  std::promise<TransferOutcome<T>> promise;
  auto future = promise.get_future();
  start([&promise](TransferOutcome<T> outcome) { promise.set_value(std::move(outcome)); });
  TransferOutcome<T> outcome = future.get();
  if (!outcome.value) fail(outcome.error);
  return std::move(*outcome.value);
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

void to_json(Json& j, UploadResult&& r) {
  j = Json::object();
  j["status"] = r.status;
  j["ok"] = r.ok;
  j["body"] = std::move(r.body);
}

void start_download_file(const std::string& url, const std::string& token, const std::string& dest,
                         TransferDone<std::uint64_t> done) {
  start_on_loop<std::uint64_t, DownloadJob>(url, std::move(done), [token, dest](DownloadJob& job) {
    Request& req = job.req;
    Download& dl = job.dl;
    req.bearer(token);
    dl.curl = req.handle();
    dl.dest = fs::path(dest);
    req.set(CURLOPT_BUFFERSIZE, kDownloadBufferSize);
    req.set(CURLOPT_WRITEFUNCTION, &Download::on_data);
    req.set(CURLOPT_WRITEDATA, &dl);
    req.set(CURLOPT_HEADERFUNCTION, &ResponseHead::on_header);
    req.set(CURLOPT_HEADERDATA, &job.head);
    if (has_nul(dest)) fail(kNulInPathText);
    // Nothing is fetched for a data folder that may not be written.
    if (in_app_data_dir(dl.dest)) require_usable_app_data_dir();
    req.prepare();
  });
}

void start_put_file(const std::string& url, const std::string& file_path, TransferDone<UploadResult> done) {
  start_on_loop<UploadResult, UploadJob>(url, std::move(done), [file_path](UploadJob& job) {
    // Checked before the request is built, as the file is opened before any request is made.
    struct stat st {};
    job.fd = open_for_sending(file_path, "打开文件失败：", &st);
    Request& req = job.req;
    job.source.fd = job.fd.get();
    job.source.length = static_cast<std::uint64_t>(st.st_size);
    req.set(CURLOPT_UPLOAD, 1L);
    req.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    req.set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    req.set(CURLOPT_READFUNCTION, &FileSource::on_read);
    req.set(CURLOPT_READDATA, &job.source);
    req.set(CURLOPT_SEEKFUNCTION, &FileSource::on_seek);
    req.set(CURLOPT_SEEKDATA, &job.source);
    job.prepare();
  });
}

void start_upload_file(const std::string& url, const std::string& token, const std::string& file_path,
                       TransferDone<UploadResult> done) {
  start_on_loop<UploadResult, UploadJob>(url, std::move(done), [token, file_path](UploadJob& job) {
    struct stat st {};
    job.fd = open_for_sending(file_path, "读取文件失败：", &st);
    std::optional<std::string> name = last_component(file_path);
    Request& req = job.req;
    req.bearer(token);
    job.source.fd = job.fd.get();
    job.source.length = static_cast<std::uint64_t>(st.st_size);
    job.form.reset(curl_mime_init(req.handle()));
    if (!job.form) fail("builder error: failed to prepare the form");
    curl_mimepart* part = curl_mime_addpart(job.form.get());
    curl_mime_name(part, "file");
    if (name) curl_mime_filename(part, lossy_utf8(*name).c_str());
    curl_mime_type(part, mime_type_for(name ? *name : std::string()).c_str());
    curl_mime_data_cb(part, static_cast<curl_off_t>(st.st_size), &FileSource::on_read,
                      &FileSource::on_seek, nullptr, &job.source);
    req.set(CURLOPT_MIMEPOST, job.form.get());
    req.set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    job.prepare();
  });
}

std::uint64_t download_file(const std::string& url, const std::string& token, const std::string& dest) {
  return wait_for<std::uint64_t>([&](TransferDone<std::uint64_t> done) { start_download_file(url, token, dest, std::move(done)); });
}

UploadResult put_file(const std::string& url, const std::string& file_path) {
  return wait_for<UploadResult>([&](TransferDone<UploadResult> done) { start_put_file(url, file_path, std::move(done)); });
}

UploadResult upload_file(const std::string& url, const std::string& token, const std::string& file_path) {
  return wait_for<UploadResult>(
      [&](TransferDone<UploadResult> done) { start_upload_file(url, token, file_path, std::move(done)); });
}

}  // namespace qv
