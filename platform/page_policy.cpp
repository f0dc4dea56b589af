/*
 * Decides from address prefixes and request flags alone what a page may do; the capture and asset
 * rules both build on is_app_page.
 */
#include "page_policy.hpp"

#include "base/text.hpp"

namespace qv {

bool is_app_page(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  uri.remove_prefix(kAppOrigin.size());
  return uri.empty() || uri.front() == '/';
}

bool is_web_address(std::string_view uri) {
  const std::string lower = ascii_lower(uri.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

bool grants_capture(bool audio, bool video, bool display, std::string_view top_uri) {
  return audio && !video && !display && is_app_page(top_uri);
}

bool asset_request_allowed(std::string_view top_uri, std::optional<std::string_view> origin,
                           std::optional<std::string_view> referrer) {
  if (!is_app_page(top_uri)) return false;
  // A missing origin or referrer passes; one that is present must match.
  if (origin && *origin != kAppOrigin) return false;
  if (referrer && !is_app_page(*referrer)) return false;
  return true;
}

}  // namespace qv
