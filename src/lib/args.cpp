/*
 * Turns the JSON arguments of a command into typed values, and a mismatch into a CommandError that
 * names the key and the command. The accessors share one path: find() looks the key up, the
 * accessor checks the JSON type, and fault() throws with a text built by invalid_type() and
 * describe_found(). Values are not converted between types, so a number is never accepted as text
 * or as a flag.
 */
#include "args.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/error.hpp"

namespace qv {

namespace {
constexpr const char* kExpectString = "a string";
constexpr const char* kExpectSequence = "a sequence";
constexpr const char* kExpectBool = "a boolean";
constexpr const char* kExpectU8 = "u8";

// A float as the deserializer prints it: the shortest digits that read back to the same value,
// written as "1.5", "100.0", "0.00001", "1e20", "1.2345e-7".
std::string float_text(double v) {
  // NaN is the only value that differs from itself; it and the infinities have no digits to lay
  // out below.
  if (!std::isfinite(v)) return v != v ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", v);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-1.2345e+20"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // stoi accepts the sign that to_chars writes, as in e+20 or e-07.
  const int exp10 = std::stoi(std::string(sci.substr(e + 1)));  // value = d.ddd * 10^exp10
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // the decimal point sits after kk digits
  const int k = kk - length;  // value = digits * 10^k
  // Whole numbers are padded with zeros: 100 has digits 1 and exponent 2, so kk = 3, k = 2 and the
  // text is 100.0. At 1e16 kk is 17, and the exponent form takes over.
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.00001 kk is -4, which puts four zeros before the digit. 0.000001 has kk = -5 and is
    // written 1e-6.
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// A string as the deserializer quotes it: backslash escapes for \t \r \n \0, the quote and the
// backslash, \u{..} for other control characters; everything else as it is.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The continue statements go on with the loop over the string, so an escaped character skips
    // the tests below.
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // In UTF-8 these characters are c2 followed by a byte equal to the code point: c2 85 prints
      // as 85 in hex. Both bytes are used up, hence the extra step of i.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));  // C1 controls
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string invalid_type(const Json& found, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}
}  // namespace

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    // Signed and unsigned numbers are read in their own type, so values above the signed 64-bit
    // maximum print correctly.
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary: return "sequence";  // a byte array read straight into bytes
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

// Returns a pointer into args_. With required set the result is never null, because fault()
// throws, so callers use it unchecked. Arguments that are not an object count as lacking the key,
// while a key holding null counts as found.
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
  // A missing key and an explicit null both mean no value; another type is still an error.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) fault(key, invalid_type(*v, kExpectString));
  return v->get<std::string>();
}

std::vector<std::string> ArgReader::text_list(std::string_view key) const {
  const Json* v = find(key, true);
  if (v->is_binary()) {
    // A byte array (never empty): its first element is a number, not a string.
    const auto& bytes = v->get_binary();
    // A first byte of 7 is reported as integer 7 where a string was expected, just as an array of
    // numbers would be.
    if (!bytes.empty()) fault(key, invalid_type(Json(bytes.front()), kExpectString));
    return {};
  }
  if (!v->is_array()) fault(key, invalid_type(*v, kExpectSequence));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // The first item that is not a string ends the call, and the items gathered so far are
    // dropped.
    if (!item.is_string()) fault(key, invalid_type(item, kExpectString));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::uint8_t> ArgReader::bytes(std::string_view key) const {
  const Json* v = find(key, true);
  if (v->is_binary()) return v->get_binary();  // read straight into bytes with the invocation
  if (!v->is_array()) fault(key, invalid_type(*v, kExpectSequence));
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // Fractions are refused by type even when whole: 1.0 is reported as a floating point value.
    if (item.is_number_unsigned() || item.is_number_integer()) {
      // The range is tested in the number's own type, before narrowing. Otherwise 256 would
      // silently become 0 and -1 would become 255.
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

// Accepts only true and false; 0, 1 and null are reported as the wrong type.
bool ArgReader::flag(std::string_view key) const {
  const Json* v = find(key, true);
  if (!v->is_boolean()) fault(key, invalid_type(*v, kExpectBool));
  return v->get<bool>();
}

}  // namespace qv
