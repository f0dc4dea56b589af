#pragma once
// URL patterns of the interface's HTTP scope ("http://localhost:*/*", "https://*/*", ...).
//
// A pattern has a scheme, a host, an optional port and a path. In the host, port and path `*` matches
// anything; a pattern without a port matches only the scheme's default port (80 for http, 443 for
// https), whether the URL names that port or leaves it out. User name, password, query and fragment
// of a URL are not restricted. URLs are parsed with libcurl's URL parser (scheme, userinfo, host
// including [IPv6] literals, port, path); text that does not parse as an absolute URL matches nothing.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct ParsedUrl {
  std::string scheme;        // lower case
  std::string host;          // lower case; IPv6 literals keep their brackets
  std::string port;          // effective port, decimal ("443" for https://x/)
  bool default_port = true;  // no port given, or the scheme's default port given
  std::string path;          // at least "/"
};

// Nothing when `url` is not an absolute URL with a host (or has bad characters, a bad port, ...).
std::optional<ParsedUrl> parse_url(std::string_view url);

struct UrlPattern {
  std::string text;                 // as written
  std::string scheme;               // exact, lower case
  std::string host;                 // `*` matches any run of characters, nothing else is special
  std::optional<std::string> port;  // the same; nothing: the default port only
  std::string path;                 // the same

  // Throws std::invalid_argument when `text` is not "<scheme>://<host>[:<port>]<path>".
  static UrlPattern parse(std::string_view text);
  bool matches(const ParsedUrl& url) const;
};

}  // namespace qv
