#include "http_service.hpp"

#include <glib.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/http.hpp"
#include "json_list_cut.hpp"

namespace qv {

namespace {

constexpr std::size_t kMaxBuffered = 8u << 20;   // the transfer waits while this much is unread
constexpr std::size_t kMaxPerRead = 1u << 20;    // at most this much per read answer

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(enc);
  g_free(enc);
  return out;
}

std::string base64_decode(const std::string& text) {
  gsize len = 0;
  guchar* dec = g_base64_decode(text.c_str(), &len);
  std::string out(reinterpret_cast<const char*>(dec), len);
  g_free(dec);
  return out;
}

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) == std::string_view::npos;
  });
}

bool valid_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// An answer's header value or reason phrase as the page's engine takes it: each byte one
// character U+0000..U+00FF (a header is bytes; raw UTF-8 such as "成功" arrives as its bytes, as
// browsers hand it on).
std::string byte_characters(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// A reason phrase the engine takes (tab, space, visible ASCII and bytes 0x80..0xFF); any other is
// left out, the answer is still handed on.
std::string passable_reason(std::string_view reason) {
  const bool ok = std::all_of(reason.begin(), reason.end(), [](unsigned char c) { return c == '\t' || c >= 0x20 && c != 0x7F; });
  return ok ? byte_characters(reason) : std::string();
}

}  // namespace

struct HttpService::Request {
  std::mutex m;
  std::condition_variable cv;
  // what to send
  std::string method, url, body;
  bool has_body = false;
  std::vector<ListCut> keep_first;         // lists of a JSON answer the page reads only the head of
  std::unique_ptr<JsonListCutter> cutter;  // set at the head when the answer is cut (transfer thread)
  std::vector<std::pair<std::string, std::string>> headers;
  long connect_timeout_ms = 0;
  HttpService::ScopeCheck scope_allows;  // also applied to every redirect target
  // The clocks of the transfer: their times are set when it is sent (with the test hook's factor
  // applied), the clocks then kept by the transfer thread alone. The answer window runs while the request waits for the first byte of its
  // answer, from the last byte of the request that went out; the stall rule runs while bytes
  // should be moving (the request's body going out, the answer arriving), never during that wait.
  long asked_answer_timeout_ms = HttpService::kAnswerTimeoutMs;  // as the request named it
  long answer_timeout_ms = HttpService::kAnswerTimeoutMs;
  long stall_ms = kStallSeconds * 1000;
  long tick_ms = HttpService::kTickMs;
  enum class Phase { waiting, sending, receiving } phase = Phase::waiting;
  // (time, bytes moved both ways) about once a tick since the phase began: the stall rule's record
  std::deque<std::pair<std::chrono::steady_clock::time_point, curl_off_t>> moved_record;
  curl_off_t moved_in = 0;   // bytes of the answer arrived, its head included
  bool paused = false;       // the transfer waited for the page to read (not the peer's stall)
  bool stalled = false;      // ended by the stall rule
  // the answer's bounds: 0 = none
  long asked_total_timeout_ms = 0;
  long total_timeout_ms = 0;
  std::uint64_t max_body_bytes = 0;
  std::chrono::steady_clock::time_point sent_at;  // when the transfer started
  std::uint64_t received = 0;                      // body bytes arrived (before any cut)
  bool too_large = false;                          // ended by the size bound
  bool over_time = false;                          // ended by the total time
  std::chrono::steady_clock::time_point waiting_since;
  curl_off_t sent = 0;     // request body bytes out so far
  bool answered = false;   // a byte of the answer (its status line onwards) arrived
  bool no_answer = false;  // ended by the answer timeout

  // Transfer thread: true once the total time is spent (and marks the request so).
  bool past_total_time(std::chrono::steady_clock::time_point now) {
    if (total_timeout_ms <= 0 || now - sent_at < std::chrono::milliseconds(total_timeout_ms)) return false;
    over_time = true;
    return true;
  }
  std::string refused;                   // a redirect left the scope
  // progress
  bool started = false;
  std::atomic<bool> cancelled{false};
  bool head_ready = false;
  bool finished = false;
  bool body_dropped = false;
  std::string error;  // set when the transfer failed
  // the response head
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> response_headers;
  long status = 0;
  std::string effective_url;
  std::shared_ptr<Resolver> send_answer;
  // the body
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  std::shared_ptr<Resolver> read_answer;
  CURL* curl = nullptr;
  CURLM* multi = nullptr;  // the transfer's own multi handle while it runs (under the lock)
  bool done_delivered = false;             // the last read was answered
  std::function<void()> forget_self;       // removes the request from the service's table

  // Called with the lock held: answers send with the head.
  void answer_head() {
    head_ready = true;
    if (!send_answer) return;
    Json hdrs = Json::array();
    // A header the engine would refuse (a name that is no token, a NUL in the value) is left out
    // rather than failing the whole answer.
    for (auto& [k, v] : response_headers) {
      if (valid_token(k) && valid_header_value(v)) hdrs.push_back(Json::array({k, byte_characters(v)}));
    }
    Json head = {{"status", status}, {"statusText", passable_reason(status_text)}, {"url", effective_url}, {"headers", hdrs}};
    auto ans = std::exchange(send_answer, nullptr);
    ans->resolve(head);
  }

  // Called with the lock held: answers a waiting read when there is something to say.
  void answer_read() {
    if (!read_answer) return;
    if (chunks.empty() && !finished && !body_dropped) return;
    auto ans = std::exchange(read_answer, nullptr);
    if (chunks.empty() && !error.empty()) {
      done_delivered = true;
      ans->reject(error);
      return;
    }
    std::string data;
    while (!chunks.empty() && data.size() < kMaxPerRead) {
      data += chunks.front();
      buffered -= chunks.front().size();
      chunks.pop_front();
    }
    cv.notify_all();
    bool done = chunks.empty() && (finished || body_dropped) && error.empty();
    if (done) done_delivered = true;
    ans->resolve(Json{{"data", base64_encode(data)}, {"done", done}});
  }
};

namespace {

using Request = HttpService::Request;

// The absolute address a redirect answer (3xx with Location) of the current head points to, or "".
std::string redirect_target(Request* r) {
  long code = 0;
  curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 300 || code > 399) return {};
  // The address libcurl follows: the first Location with a value (empty ones are skipped).
  const std::string* location = nullptr;
  for (const auto& [name, value] : r->response_headers) {
    if (strcasecmp(name.c_str(), "location") == 0 && !value.empty()) {
      location = &value;
      break;
    }
  }
  if (location == nullptr) return {};
  char* current = nullptr;
  curl_easy_getinfo(r->curl, CURLINFO_EFFECTIVE_URL, &current);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current ? current : r->url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return *location;  // not a usable address: judged as written
  }
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) return *location;
  std::string out = full;
  curl_free(full);
  return out;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Request*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  r->answered = true;
  r->moved_in += static_cast<curl_off_t>(size * n);
  std::lock_guard lock(r->m);
  if (line.starts_with("HTTP/")) {
    // A new response (the first, or one after a redirect or an interim answer).
    r->response_headers.clear();
    r->status_text.clear();
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) r->status_text = std::string(line.substr(sp2 + 1));
  } else if (line.empty()) {
    // End of a response head: a redirect may only lead to an address inside the scope.
    if (std::string target = redirect_target(r); !target.empty() && !r->scope_allows(target)) {
      r->refused = fmt::format("url not allowed on the configured scope: {}", target);
      return 0;  // aborts the transfer
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    r->response_headers.emplace_back(std::string(name), std::string(value));
  }
  return size * n;
}

void take_head_info(Request* r) {
  curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &r->status);
  char* eff = nullptr;
  curl_easy_getinfo(r->curl, CURLINFO_EFFECTIVE_URL, &eff);
  r->effective_url = eff ? eff : r->url;
  // Lists are cut only in a successful JSON answer; any other passes as it came.
  if (r->keep_first.empty() || r->status < 200 || r->status > 299) return;
  for (const auto& [name, value] : r->response_headers) {
    if (strcasecmp(name.c_str(), "content-type") != 0) continue;
    std::string type = value;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (type.find("json") != std::string::npos) r->cutter = std::make_unique<JsonListCutter>(r->keep_first);
    return;
  }
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Request*>(user);
  std::unique_lock lock(r->m);
  if (!r->head_ready) {
    take_head_info(r);
    r->answer_head();
  }
  r->moved_in += static_cast<curl_off_t>(size * n);
  if (r->cancelled) return 0;
  if (r->body_dropped) return size * n;  // drained and discarded
  r->received += size * n;
  curl_off_t declared = -1;
  if (r->max_body_bytes > 0) curl_easy_getinfo(r->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (r->max_body_bytes > 0 && (r->received > r->max_body_bytes || declared > static_cast<curl_off_t>(r->max_body_bytes))) {
    r->too_large = true;
    return 0;  // aborts the transfer
  }
  if (r->past_total_time(std::chrono::steady_clock::now())) return 0;
  auto room = [&] { return r->buffered < kMaxBuffered || r->cancelled || r->body_dropped; };
  if (!room()) r->paused = true;
  if (r->total_timeout_ms > 0) {
    // A page that stops reading pauses the transfer; the total time runs on meanwhile.
    if (!r->cv.wait_until(lock, r->sent_at + std::chrono::milliseconds(r->total_timeout_ms), room)) {
      r->over_time = true;
      return 0;
    }
  } else {
    r->cv.wait(lock, room);
  }
  if (r->cancelled) return 0;
  if (r->body_dropped) return size * n;
  std::string piece;
  if (r->cutter) {
    r->cutter->feed(std::string_view(data, size * n), piece);
    if (piece.empty()) return size * n;
  } else {
    piece.assign(data, size * n);
  }
  r->buffered += piece.size();
  r->chunks.push_back(std::move(piece));
  r->answer_read();
  return size * n;
}

// Transfer thread, about once a tick and whenever something moved: looks at the clocks of the
// transfer; true (the request marked with the reason) when one of its rules ends it.
bool past_a_rule(Request* r, std::chrono::steady_clock::time_point now) {
  using std::chrono::milliseconds;
  if (r->past_total_time(now)) return true;
  curl_off_t out = 0, pretransfer = 0;
  curl_easy_getinfo(r->curl, CURLINFO_SIZE_UPLOAD_T, &out);
  curl_easy_getinfo(r->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (out != r->sent) {
    r->sent = out;
    r->waiting_since = now;
  }
  // Before the request goes out (connecting) it waits as it does once it is out.
  const bool sending = pretransfer > 0 && r->has_body && r->sent < static_cast<curl_off_t>(r->body.size());
  const auto phase = r->answered ? Request::Phase::receiving : sending ? Request::Phase::sending : Request::Phase::waiting;
  if (phase != r->phase || r->paused) {
    r->phase = phase;
    r->paused = false;
    r->moved_record.clear();
  }
  if (phase == Request::Phase::waiting) {
    if (now - r->waiting_since < milliseconds(r->answer_timeout_ms)) return false;
    r->no_answer = true;
    return true;
  }
  // The stall rule: fewer bytes than its rate asks for over its whole window.
  const curl_off_t moved = r->sent + r->moved_in;
  const auto window = milliseconds(r->stall_ms);
  auto& record = r->moved_record;
  while (record.size() > 1 && record[1].first <= now - window) record.pop_front();
  if (!record.empty() && now - record.front().first >= window &&
      moved - record.front().second < std::max<curl_off_t>(1, kStallBytesPerSecond * r->stall_ms / 1000)) {
    r->stalled = true;
    return true;
  }
  if (record.empty() || now - record.back().first >= milliseconds(r->tick_ms)) record.emplace_back(now, moved);
  return false;
}

// Runs the prepared transfer on a multi handle of its own, looking at its clocks about once a tick
// (libcurl's own progress calls come once a second, which no shortened window could wait for).
// Answers libcurl's result; a transfer one of our rules ended answers CURLE_ABORTED_BY_CALLBACK.
CURLcode perform(Request* r) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, r->curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  {
    std::lock_guard lock(r->m);
    r->multi = multi;
  }
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == r->curl) rc = msg->data.result;
      }
      break;
    }
    if (r->cancelled || past_a_rule(r, std::chrono::steady_clock::now())) break;
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(r->tick_ms), nullptr) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  {
    std::lock_guard lock(r->m);
    r->multi = nullptr;
  }
  curl_multi_remove_handle(multi, r->curl);  // a transfer still running ends here, its connection closed
  curl_multi_cleanup(multi);
  return rc;
}

void run_transfer(std::shared_ptr<Request> r) {
  CurlHandle curl = make_curl();
  if (!curl) {
    std::lock_guard lock(r->m);
    r->finished = true;
    r->error = curl_error_text(CURLE_FAILED_INIT, nullptr);
    if (r->send_answer) {
      auto a = std::exchange(r->send_answer, nullptr);
      a->reject(r->error);
    }
    return;
  }
  CURL* c = curl.get();
  r->curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, r->url.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (r->method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r->method != "GET" || r->has_body) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r->method.c_str());
  }
  if (r->has_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r->body.data());
  }
  CurlList headers;
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (auto& [k, v] : r->headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (r->connect_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, r->connect_timeout_ms);
  r->waiting_since = r->sent_at = std::chrono::steady_clock::now();
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, r.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, r.get());

  // Only a connect timeout of libcurl's own remains: its own text tells it.
  CURLcode rc = perform(r.get());

  std::unique_lock lock(r->m);
  // An answer without body bytes (a 204, a 304, an empty 200) reached no body callback: its head
  // is read here, while the handle still answers.
  if (!r->head_ready) take_head_info(r.get());
  r->curl = nullptr;
  r->finished = true;
  if (r->cancelled) {
    r->error = HttpService::kCancelled;
  } else if (!r->refused.empty()) {
    r->error = r->refused;
  } else if (r->too_large) {
    r->error = HttpService::too_large_text(r->max_body_bytes);
  } else if (r->over_time) {
    r->error = HttpService::total_time_text(r->total_timeout_ms);
  } else if (r->no_answer) {
    r->error = HttpService::no_answer_text(r->answer_timeout_ms);
  } else if (r->stalled) {
    r->error = stall_text_ms(r->stall_ms);
  } else if (head_too_large(rc, r->head_ready)) {
    r->error = kHeadTooLargeText;
  } else if (rc != CURLE_OK) {
    r->error = curl_error_text(rc, errbuf);
  }
  if (!r->head_ready) {
    if (r->error.empty()) {
      r->answer_head();
    } else if (r->send_answer) {
      auto a = std::exchange(r->send_answer, nullptr);
      a->reject(r->error);
    }
  }
  r->answer_read();
  if (r->done_delivered && r->forget_self) {
    auto forget = std::move(r->forget_self);
    r->forget_self = nullptr;
    lock.unlock();
    forget();
  }
}

}  // namespace

std::string HttpService::total_time_text(long timeout_ms) {
  return fmt::format("服务器回复超时：{:g} 秒内没有传完", static_cast<double>(timeout_ms) / 1000.0);
}

std::string HttpService::too_large_text(std::uint64_t max_bytes) {
  return fmt::format("服务器返回的内容超过 {:g} MiB", static_cast<double>(max_bytes) / (1u << 20));
}

std::string HttpService::no_answer_text(long timeout_ms) {
  return fmt::format("服务器无应答：{:g} 秒内没有收到任何回复", static_cast<double>(timeout_ms) / 1000.0);
}

HttpService::HttpService(ScopeCheck scope_allows) : scope_allows_(std::move(scope_allows)) {}
HttpService::~HttpService() = default;

std::uint64_t HttpService::fetch(const Json& args) {
  const Json* cfg = args.is_object() && args.contains("clientConfig") ? &args["clientConfig"] : nullptr;
  if (cfg == nullptr || !cfg->is_object()) fail("invalid args `clientConfig` for command `fetch`: missing or not an object");
  auto r = std::make_shared<Request>();
  auto text_field = [&](const char* key, const std::string& fallback) -> std::string {
    auto it = cfg->find(key);
    if (it == cfg->end() || it->is_null()) return fallback;
    if (!it->is_string()) fail(fmt::format("invalid args `clientConfig` for command `fetch`: `{}` must be a string", key));
    return it->get<std::string>();
  };
  r->url = text_field("url", "");
  r->method = text_field("method", "GET");
  std::transform(r->method.begin(), r->method.end(), r->method.begin(), [](unsigned char c) { return std::toupper(c); });
  if (!valid_token(r->method)) fail(fmt::format("invalid HTTP method: {}", r->method));
  if (!scope_allows_(r->url)) fail(fmt::format("url not allowed on the configured scope: {}", r->url));
  r->scope_allows = scope_allows_;
  if (auto it = cfg->find("headers"); it != cfg->end() && !it->is_null()) {
    if (!it->is_array()) fail("invalid args `clientConfig` for command `fetch`: `headers` must be a list of pairs");
    for (const Json& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        fail("invalid args `clientConfig` for command `fetch`: `headers` must be a list of pairs");
      std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
      if (!valid_token(name)) fail(fmt::format("invalid HTTP header name: {}", name));
      if (!valid_header_value(value)) fail(fmt::format("invalid HTTP header value for {}", name));
      r->headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (auto it = cfg->find("data"); it != cfg->end() && !it->is_null()) {
    if (!it->is_string()) fail("invalid args `clientConfig` for command `fetch`: `data` must be base64 text");
    r->body = base64_decode(it->get<std::string>());
    r->has_body = true;
  }
  if (auto it = cfg->find("keepFirst"); it != cfg->end() && !it->is_null()) {
    const char* shape =
        "invalid args `clientConfig` for command `fetch`: `keepFirst` must be a list of {path: [key, ...], max: whole number}";
    if (!it->is_array()) fail(shape);
    for (const Json& rule : *it) {
      auto path = rule.is_object() ? rule.find("path") : rule.end();
      auto max = rule.is_object() ? rule.find("max") : rule.end();
      if (path == rule.end() || !path->is_array() || path->size() > JsonListCutter::kMaxPathLength ||
          max == rule.end() || !max->is_number_integer() || max->get<std::int64_t>() < 0)
        fail(shape);
      ListCut cut;
      for (const Json& key : *path) {
        if (!key.is_string()) fail(shape);
        cut.path.push_back(key.get<std::string>());
      }
      cut.max = max->get<std::size_t>();
      r->keep_first.push_back(std::move(cut));
    }
  }
  // A time or size the request names: a positive number, else none (null, absent, 0 or less).
  auto positive = [&](const char* key, double most) -> double {
    auto it = cfg->find(key);
    if (it == cfg->end() || !it->is_number()) return 0;
    double v = it->get<double>();
    return v > 0 ? std::min(v, most) : 0;
  };
  constexpr double kDay = 86'400'000;
  r->connect_timeout_ms = static_cast<long>(std::min(positive("connectTimeout", kDay), 3.6e6));
  if (double ms = positive("answerTimeout", kDay); ms > 0) r->asked_answer_timeout_ms = std::max(1L, static_cast<long>(ms));
  if (double ms = positive("totalTimeout", kDay); ms > 0) r->asked_total_timeout_ms = std::max(1L, static_cast<long>(ms));
  if (double bytes = positive("maxBodyBytes", 1e15); bytes > 0) r->max_body_bytes = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(bytes));
  std::lock_guard lock(table_->mutex);
  std::uint64_t rid = table_->next_rid++;
  r->forget_self = [table = std::weak_ptr<Table>(table_), rid] {
    if (auto t = table.lock()) {
      std::lock_guard lock(t->mutex);
      t->requests.erase(rid);
    }
  };
  table_->requests[rid] = std::move(r);
  return rid;
}

std::shared_ptr<HttpService::Request> HttpService::find(std::uint64_t rid) {
  std::lock_guard lock(table_->mutex);
  auto it = table_->requests.find(rid);
  if (it == table_->requests.end()) return nullptr;
  return it->second;
}

void HttpService::forget(std::uint64_t rid) {
  std::lock_guard lock(table_->mutex);
  table_->requests.erase(rid);
}

void HttpService::send(std::uint64_t rid, std::shared_ptr<Resolver> answer) {
  auto r = find(rid);
  if (!r) {
    answer->reject("invalid resource id");
    return;
  }
  {
    std::lock_guard lock(r->m);
    if (r->cancelled) {
      answer->reject(kCancelled);
      return;
    }
    if (r->started) {
      answer->reject("the request was already sent");
      return;
    }
    r->started = true;
    r->send_answer = std::move(answer);
    // Every time rule in force, all scaled by the test hook's one factor.
    if (r->connect_timeout_ms > 0) r->connect_timeout_ms = scaled_ms(r->connect_timeout_ms);
    r->answer_timeout_ms = scaled_ms(r->asked_answer_timeout_ms);
    r->total_timeout_ms = r->asked_total_timeout_ms > 0 ? scaled_ms(r->asked_total_timeout_ms) : 0;
    r->stall_ms = scaled_ms(kStallSeconds * 1000);
    r->tick_ms = scaled_ms(kTickMs);
  }
  try {
    std::thread(run_transfer, r).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(r->m);
    auto a = std::exchange(r->send_answer, nullptr);
    if (a) a->reject(os_error_text(e.code()));
    forget(rid);
  }
}

void HttpService::read_body(std::uint64_t rid, std::shared_ptr<Resolver> answer) {
  auto r = find(rid);
  if (!r) {
    answer->reject("invalid resource id");
    return;
  }
  std::lock_guard lock(r->m);
  if (!r->started || !r->head_ready) {
    answer->reject("the response has not arrived yet");
    return;
  }
  if (r->read_answer) {
    answer->reject("a body read is already waiting");
    return;
  }
  r->read_answer = std::move(answer);
  r->answer_read();
  if (r->done_delivered) {
    r->forget_self = nullptr;
    forget(rid);
  }
}

void HttpService::cancel(std::uint64_t rid) {
  auto r = find(rid);
  if (!r) return;
  {
    std::lock_guard lock(r->m);
    r->cancelled = true;
    r->error = kCancelled;
    r->chunks.clear();
    r->buffered = 0;
    if (r->send_answer) {
      auto a = std::exchange(r->send_answer, nullptr);
      a->reject(kCancelled);
    }
    if (r->read_answer) {
      auto a = std::exchange(r->read_answer, nullptr);
      a->reject(kCancelled);
    }
    r->cv.notify_all();
    if (r->multi != nullptr) curl_multi_wakeup(r->multi);
  }
  forget(rid);
}

void HttpService::cancel_body(std::uint64_t rid) {
  auto r = find(rid);
  if (!r) return;
  {
    std::lock_guard lock(r->m);
    r->body_dropped = true;
    r->cancelled = true;  // stop the transfer; nothing more will be read
    r->chunks.clear();
    r->buffered = 0;
    if (r->read_answer) {
      auto a = std::exchange(r->read_answer, nullptr);
      a->resolve(Json{{"data", ""}, {"done", true}});
    }
    r->cv.notify_all();
    if (r->multi != nullptr) curl_multi_wakeup(r->multi);
  }
  forget(rid);
}

}  // namespace qv
