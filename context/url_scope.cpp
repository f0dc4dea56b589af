/*
 * Decides whether a URL falls inside a scope pattern. Both are reduced to the same pieces, scheme,
 * host, port and path: parse_url does this for a URL through libcurl, UrlPattern::parse by hand
 * for a pattern, whose port may hold `*` and so is no valid URL port. matches then compares piece
 * by piece, so a `*` in the host cannot reach into the path. Scheme and host are lowered on both
 * sides; paths keep their case.
 */
#include "url_scope.hpp"

#include <curl/curl.h>
#include <fnmatch.h>

#include <memory>
#include <stdexcept>

namespace qv {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the string it hands out, so it is copied and released here. A missing piece
// and a failed lookup both come back as nothing.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// In a URL pattern only `*` is special; every other character stands for itself.
bool wildcard_match(std::string_view pattern, const std::string& text) {
  // `[::1]` becomes `\[::1\]`; left bare, the brackets would be a character class that matches one
  // single character.
  std::string glob;
  for (char c : pattern) {
    if (c == '[' || c == ']' || c == '?' || c == '\\') glob += '\\';
    glob += c;
  }
  // Without FNM_PATHNAME `*` also runs across '/', so the path `/a*` matches `/a/b/c`.
  return fnmatch(glob.c_str(), text.c_str(), 0) == 0;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return false;
  return true;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  // c_str() below ends at the first NUL, so only the text before it would be judged.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  // The flag lets through schemes that libcurl itself cannot transfer.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  ParsedUrl out;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  out.scheme = lower(*scheme);
  out.host = lower(*host);
  // The port as written unless it is the scheme's default; then the effective port.
  out.default_port = !part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).has_value();
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.value_or("");
  out.path = part(u.get(), CURLUPART_PATH).value_or("/");
  if (out.path.empty()) out.path = "/";
  return out;
}

UrlPattern UrlPattern::parse(std::string_view text) {
  auto bad = [&](const char* why) {
    return std::invalid_argument("bad URL pattern \"" + std::string(text) + "\": " + why);
  };
  UrlPattern p;
  p.text = std::string(text);
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) throw bad("no scheme");
  if (!valid_scheme(text.substr(0, sep))) throw bad("bad scheme");
  p.scheme = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) throw bad("no path");
  std::string_view authority = rest.substr(0, slash);
  p.path = std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) throw bad("user information is not supported");
  std::size_t colon = std::string_view::npos;
  if (!authority.empty() && authority.front() == '[') {
    // Colons inside the brackets belong to the address, so the port's colon is looked for only
    // after them: in `[::1]:80` close is 4 and colon is 5.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw bad("unclosed IPv6 literal");
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw bad("junk after IPv6 literal");
      colon = close + 1;
    }
  } else {
    colon = authority.find(':');
  }
  std::string_view host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  if (host.empty()) throw bad("no host");
  p.host = lower(host);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty()) throw bad("empty port");
    for (char c : port)
      if (!(c == '*' || (c >= '0' && c <= '9'))) throw bad("bad port");
    p.port = std::string(port);
  }
  return p;
}

bool UrlPattern::matches(const ParsedUrl& url) const {
  if (url.scheme != scheme) return false;
  if (!wildcard_match(host, url.host)) return false;
  if (port ? !wildcard_match(*port, url.port) : !url.default_port) return false;
  return wildcard_match(path, url.path);
}

}  // namespace qv
