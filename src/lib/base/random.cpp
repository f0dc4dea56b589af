/*
 * Draws bytes from getrandom and spells them as hex, passing a failed read up to the caller.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace qv {

bool fill_random(void* buf, std::size_t len) {
  auto* bytes = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(bytes + got, len - got, 0);
    if (n < 0) {
      // A signal interrupted the call; the bytes already counted in `got` stay, and only the rest
      // is requested.
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!fill_random(raw.data(), raw.size())) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char b : raw) {
    // High half first: 0x3a becomes "3a".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xf];
  }
  return hex;
}

}  // namespace qv
