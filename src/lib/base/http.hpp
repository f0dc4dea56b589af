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

// Environment variable of the test hook that scales every time rule of our transfers by one
// factor (a positive decimal number, "0.05" makes 60 s into 3 s): the stall window, the connect
// time of file transfers and every window of the interface's fetch (first byte, total time, the
// clock that watches them). One factor for all, so that the rules keep the order they ship with.
inline constexpr const char* kTestTimeScaleHook = "QV_TEST_HOOK_TIME_SCALE";

// The factor in force: 1, or the positive finite number the test hook names.
double time_scale();

// `ms` scaled by the factor in force, at least 1.
long scaled_ms(long ms);

// `seconds` scaled by the factor in force, rounded to whole seconds (libcurl's unit), at least 1.
long scaled_seconds(long seconds);

// The stall window of file transfers in force: kStallSeconds scaled, in whole seconds.
long stall_seconds();

// The failure text of a transfer ended by the stall rule, "传输停滞：<seconds> 秒内少于 <bytes>
// 字节/秒，已中止".
std::string stall_text(long seconds, long bytes_per_second = kStallBytesPerSecond);
// The same for a window given in milliseconds (a scaled window may hold a fraction of a second).
std::string stall_text_ms(long window_ms, long bytes_per_second = kStallBytesPerSecond);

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
