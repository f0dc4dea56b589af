#include "args.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace qv {

namespace {
constexpr const char* kExpectString = "a string";
constexpr const char* kExpectSequence = "a sequence";
constexpr const char* kExpectBool = "a boolean";
constexpr const char* kExpectU8 = "u8";

std::string invalid_type(const Json& found, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}
}  // namespace

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

const Json* ArgReader::find(std::string_view key, bool required) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  if (required) fault(key, fmt::format("command {} missing required key {}", command_, key));
  return nullptr;
}

void ArgReader::fault(std::string_view key, const std::string& description) const {
  throw CommandError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, description));
}

std::string ArgReader::text(std::string_view key) const {
  const Json* v = find(key, true);
  if (!v->is_string()) fault(key, invalid_type(*v, kExpectString));
  return v->get<std::string>();
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) const {
  const Json* v = find(key, false);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) fault(key, invalid_type(*v, kExpectString));
  return v->get<std::string>();
}

std::vector<std::string> ArgReader::text_list(std::string_view key) const {
  const Json* v = find(key, true);
  if (!v->is_array()) fault(key, invalid_type(*v, kExpectSequence));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) fault(key, invalid_type(item, kExpectString));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::uint8_t> ArgReader::bytes(std::string_view key) const {
  const Json* v = find(key, true);
  if (!v->is_array()) fault(key, invalid_type(*v, kExpectSequence));
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_number_unsigned() || item.is_number_integer()) {
      bool in_range = item.is_number_unsigned() ? item.get<std::uint64_t>() <= 255
                                                : (item.get<std::int64_t>() >= 0 && item.get<std::int64_t>() <= 255);
      if (!in_range) fault(key, fmt::format("invalid value: {}, expected {}", describe_found(item), kExpectU8));
      out.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
    } else {
      fault(key, invalid_type(item, kExpectU8));
    }
  }
  return out;
}

bool ArgReader::flag(std::string_view key) const {
  const Json* v = find(key, true);
  if (!v->is_boolean()) fault(key, invalid_type(*v, kExpectBool));
  return v->get<bool>();
}

}  // namespace qv
