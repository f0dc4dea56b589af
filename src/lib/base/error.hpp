#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace qv {

// The one failure a command reports: a human-readable text shown unchanged by the interface.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(std::string text) : std::runtime_error(std::move(text)) {}
};

[[noreturn]] inline void fail(std::string text) { throw CommandError(std::move(text)); }

// "<system message> (os error <n>)", the form every system error takes inside our texts.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

}  // namespace qv
