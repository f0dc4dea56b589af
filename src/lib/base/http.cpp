#include "base/http.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <mutex>

#include <fmt/format.h>

namespace qv {

CurlHandle make_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Test hook (see platform/shell.hpp): a PEM file of certificates to trust in place of the
  // system bundle, so tests can serve https on loopback with their own certificate.
  if (const char* ca = std::getenv(kTestCaFileHook); ca != nullptr && ca[0] != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Follow redirects like a browser would, within a sane limit. Credentials given as headers or
  // options stay with the first host (libcurl's rule: a change of host, port or scheme drops them).
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  return h;
}

double time_scale() {
  const char* hook = std::getenv(kTestTimeScaleHook);
  if (hook == nullptr) return 1.0;
  std::string_view text(hook);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v <= 0) return 1.0;
  return v;
}

long scaled_ms(long ms) {
  return std::max(1L, std::lround(static_cast<double>(ms) * time_scale()));
}

long scaled_seconds(long seconds) {
  return std::max(1L, std::lround(static_cast<double>(seconds) * time_scale()));
}

long stall_seconds() { return scaled_seconds(kStallSeconds); }

std::string stall_text(long seconds, long bytes_per_second) { return stall_text_ms(seconds * 1000, bytes_per_second); }

std::string stall_text_ms(long window_ms, long bytes_per_second) {
  return fmt::format("传输停滞：{:g} 秒内少于 {} 字节/秒，已中止", static_cast<double>(window_ms) / 1000.0, bytes_per_second);
}

void set_stall_rule(CURL* c, long seconds, long bytes_per_second) {
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, bytes_per_second);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
}

std::string curl_error_text(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

}  // namespace qv
