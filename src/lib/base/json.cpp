#include "base/json.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

namespace qv {

namespace {

// Builds the tree from the parser's events and stops the parse at nesting deeper than
// kMaxJsonDepth. With `pack_args`, an array that is a member of the top-level "args" object is
// collected as bytes while it holds only integers 0 to 255 and ends up as a binary value; at its
// first other element the bytes gathered so far become numbers of an ordinary array.
class TreeBuilder {
 public:
  explicit TreeBuilder(bool pack_args) : pack_args_(pack_args) {}

  Json take() { return std::move(root_); }

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(std::int64_t v) {
    if (packing_ && v >= 0 && v <= 255) return add_byte(v);
    return value(v);
  }
  bool number_unsigned(std::uint64_t v) {
    if (packing_ && v <= 255) return add_byte(v);
    return value(v);
  }
  bool number_float(double v, const std::string& text) {
    // The parser reads an integer with strtoull and takes it for a floating-point number when
    // errno is set afterwards, which a signal handler that does not keep errno can do in between
    // (the script engine suspends our main thread with a signal for its collector). A number
    // written without fraction or exponent is an integer whatever errno says.
    if (text.find_first_of(".eE") == std::string::npos) {
      const char* first = text.data();
      const char* last = first + text.size();
      if (text.starts_with('-')) {
        std::int64_t i = 0;
        if (auto [end, ec] = std::from_chars(first, last, i); ec == std::errc() && end == last) return number_integer(i);
      } else {
        std::uint64_t u = 0;
        if (auto [end, ec] = std::from_chars(first, last, u); ec == std::errc() && end == last) return number_unsigned(u);
      }
    }
    return value(v);
  }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(Json::binary_t& v) { return value(std::move(v)); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    if (stack_.size() == 1) root_key_is_args_ = k == "args";
    slot_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }

  bool start_array(std::size_t) {
    if (pack_args_ && !packing_ && args_open_ && stack_.size() == 2) {
      packing_ = true;
      packed_slot_ = slot_;
      return true;
    }
    return open(Json::array());
  }
  bool end_array() {
    if (!packing_) return close();
    packing_ = false;
    *packed_slot_ = bytes_.empty() ? Json::array() : Json::binary(std::move(bytes_));
    bytes_ = {};
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    fault_ = e.what();
    return false;
  }

  // After a failed parse: the library's description of the fault ("" when the nesting was too deep).
  const std::string& fault() const { return fault_; }
  // After a failed parse: the command's name when the text named it (a string "cmd" at the top) before the fault.
  std::string command() const {
    if (!root_.is_object()) return {};
    auto it = root_.find("cmd");
    return it != root_.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

 private:
  template <class V>
  bool add_byte(V v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    return true;
  }

  // The array being packed turned out not to be bytes: it becomes an ordinary array.
  void unpack() {
    packing_ = false;
    Json array = Json::array();
    array.get_ref<Json::array_t&>().reserve(bytes_.size());
    for (std::uint8_t b : bytes_) array.emplace_back(b);
    bytes_ = {};
    *packed_slot_ = std::move(array);
    stack_.push_back(packed_slot_);
  }

  // Where the next value goes: the root, the end of the open array or the slot of the last key.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.emplace_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  template <class V>
  bool value(V&& v) {
    if (packing_) unpack();
    place(Json(std::forward<V>(v)));
    return true;
  }

  bool open(Json container) {
    if (packing_) unpack();
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return false;
    const bool args_object = stack_.size() == 1 && root_key_is_args_ && container.is_object();
    Json* at = place(std::move(container));
    if (stack_.size() == 1) args_open_ = args_object;
    stack_.push_back(at);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const bool pack_args_;
  Json root_;
  std::vector<Json*> stack_;  // the open arrays and objects, outermost first
  Json* slot_ = nullptr;      // the value of the last key read
  bool root_key_is_args_ = false;
  bool args_open_ = false;  // the open object at depth 2 is the top-level "args"
  bool packing_ = false;
  Json* packed_slot_ = nullptr;
  std::vector<std::uint8_t> bytes_;
  std::string fault_;
};

template <class It>
Json build(It first, It last, bool pack_args) {
  TreeBuilder builder(pack_args);
  if (!Json::sax_parse(std::move(first), std::move(last), &builder)) return Json(Json::value_t::discarded);
  return builder.take();
}

}  // namespace

// Walks the current line of a LineInput as a range of characters that ends at the newline or at the
// end of input. All copies share the input's position.
class LineCursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  LineCursor() = default;
  explicit LineCursor(LineInput* in) : in_(in) {}
  const char& operator*() const { return in_->buf_[in_->pos_]; }
  LineCursor& operator++() {
    ++in_->pos_;
    return *this;
  }
  bool operator==(const LineCursor& other) const { return done() == other.done(); }
  bool operator!=(const LineCursor& other) const { return done() != other.done(); }

 private:
  bool done() const { return in_ == nullptr || !in_->available() || in_->buf_[in_->pos_] == '\n'; }
  LineInput* in_ = nullptr;
};

bool LineInput::fill() {
  pos_ = len_ = 0;
  while (!eof_) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      len_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;  // end of input, or an input that cannot be read
  }
  return false;
}

bool LineInput::rest_of_line_blank() {
  while (available()) {
    const char c = buf_[pos_];
    if (c == '\n') return true;
    if (c != ' ' && c != '\t' && c != '\r') return false;
    ++pos_;
  }
  return true;
}

void LineInput::skip_line() {
  while (available()) {
    if (buf_[pos_++] == '\n') return;
  }
}

namespace {

bool hex4(std::string_view text, std::size_t at, unsigned& out) {
  if (at + 4 > text.size()) return false;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 4, out, 16);
  return ec == std::errc() && end == text.data() + at + 4;
}

// True when a string of the JSON text holds an escaped surrogate that is not half of a pair.
bool has_lone_surrogate(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    if (++i >= text.size()) return false;
    if (text[i] != 'u') continue;
    unsigned unit = 0;
    if (!hex4(text, i + 1, unit)) return false;
    i += 4;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
    if (unit < 0xD800 || unit > 0xDBFF) continue;
    unsigned low = 0;
    if (i + 2 >= text.size() || text[i + 1] != '\\' || text[i + 2] != 'u' || !hex4(text, i + 3, low) ||
        low < 0xDC00 || low > 0xDFFF)
      return true;
    i += 6;
  }
  return false;
}

}  // namespace

std::string unreadable_invocation_text(std::string_view text) {
  TreeBuilder builder(true);
  const bool read = Json::sax_parse(text.begin(), text.end(), &builder);
  std::string why;
  if (read) {
    why = "消息不是命令请求";
  } else if (has_lone_surrogate(text)) {
    why = "文字中有不成对的 UTF-16 代理项（例如被截成两半的表情符号）";
  } else if (builder.fault().empty()) {
    why = fmt::format("嵌套超过 {} 层", kMaxJsonDepth);
  } else {
    why = builder.fault();
  }
  const std::string cmd = builder.command();
  if (cmd.empty()) return fmt::format("命令请求无法读取：{}", why);
  return fmt::format("命令 {} 的参数无法读取：{}", cmd, why);
}

Json parse_json(std::string_view text) { return build(text.begin(), text.end(), false); }

Json parse_invocation(std::string_view text) { return build(text.begin(), text.end(), true); }

Json parse_invocation(LineInput& in) {
  Json result = build(LineCursor(&in), LineCursor(), true);
  in.skip_line();
  return result;
}

void expand_byte_arrays(Json& args) {
  if (!args.is_object()) return;
  for (Json& value : args) {
    if (!value.is_binary()) continue;
    Json array = Json::array();
    for (std::uint8_t b : value.get_binary()) array.emplace_back(b);
    value = std::move(array);
  }
}

}  // namespace qv
