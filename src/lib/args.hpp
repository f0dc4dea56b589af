#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qv {

// Reads a command's arguments from its JSON object by camelCase key. Every failure throws
// ArgumentError with the shell's text "invalid args `<key>` for command `<cmd>`: <fault>".
// A byte array read straight into bytes (a binary value, see parse_invocation) reads as the array
// of numbers it was sent as.
class ArgReader {
 public:
  ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  std::vector<std::uint8_t> bytes(std::string_view key) const;
  bool flag(std::string_view key) const;  // a switch

 private:
  const Json* find(std::string_view key, bool required) const;
  [[noreturn]] void fault(std::string_view key, const std::string& description) const;

  std::string command_;
  const Json& args_;
};

// serde-style description of a JSON value as found: "string \"a\"", "integer `5`", "null", ...
std::string describe_found(const Json& v);

}  // namespace qv
