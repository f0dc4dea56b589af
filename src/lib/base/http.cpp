#include "base/http.hpp"

#include <mutex>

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
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Follow redirects like a browser would, within a sane limit. Credentials given as headers or
  // options stay with the first host (libcurl's rule: a change of host, port or scheme drops them).
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  return h;
}

std::string curl_error_text(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

}  // namespace qv
