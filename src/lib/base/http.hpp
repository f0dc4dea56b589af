#pragma once
#include <curl/curl.h>

#include <memory>
#include <string>

namespace qv {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlList = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// The stall rule of our downloads and uploads: a transfer slower than kStallBytesPerSecond for
// kStallSeconds (or the seconds a caller names) has stalled and ends.
inline constexpr long kStallBytesPerSecond = 1024;
inline constexpr long kStallSeconds = 60;

// Environment variable of the test hook that shortens the stall window to the seconds it names.
inline constexpr const char* kTestStallSecondsHook = "QV_TEST_HOOK_STALL_SECONDS";

// The stall window in force: kStallSeconds, or the positive whole number of seconds the test hook
// names.
long stall_seconds();

// The failure text of a transfer ended by the stall rule, "传输停滞：<seconds> 秒内少于 <bytes>
// 字节/秒，已中止".
std::string stall_text(long seconds, long bytes_per_second = kStallBytesPerSecond);

// Applies the stall rule to `c`: the transfer ends with CURLE_OPERATION_TIMEDOUT once it has moved
// fewer than `bytes_per_second` for `seconds`.
void set_stall_rule(CURL* c, long seconds = kStallSeconds, long bytes_per_second = kStallBytesPerSecond);

// Environment variable of the test hook that replaces the trusted certificate bundle.
inline constexpr const char* kTestCaFileHook = "QV_TEST_HOOK_CA_FILE";

// A fresh easy handle with the settings every transfer of ours shares: http and https only
// (also after redirects), TLS verification on, no signals, redirects followed (at most 10) with
// credentials never passed on to another host. Proxies come from the environment (libcurl's
// default). Initialises libcurl once. Empty when libcurl cannot make a handle.
CurlHandle make_curl();

// The text of a libcurl failure, preferring the detailed message of the error buffer.
std::string curl_error_text(CURLcode code, const char* errbuf);

// libcurl ends a transfer whose answer head holds a header line past its limit as "out of memory";
// such a transfer is told with this text instead.
inline constexpr const char* kHeadTooLargeText = "服务器返回的响应头过大";
inline bool head_too_large(CURLcode rc, bool head_complete) { return rc == CURLE_OUT_OF_MEMORY && !head_complete; }

}  // namespace qv
