#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {
// Field order of records matters to callers, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted from outside. Copying, printing or comparing a
// value recurses once per level, so a deeper document could exhaust the stack.
inline constexpr int kMaxJsonDepth = 512;

// Parses JSON that comes from outside the program. Malformed text, and text nested deeper than
// kMaxJsonDepth, give a discarded value (is_discarded()); it never throws.
Json parse_json(std::string_view text);

// Reads a file descriptor through a fixed buffer, one line at a time, so that a line is never held
// whole in memory.
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd) {}
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // True when nothing is left to read.
  bool at_end() { return !available(); }
  // Skips spaces, tabs and carriage returns; true when the current line ends there.
  bool rest_of_line_blank();
  // Drops what is left of the current line, and its newline.
  void skip_line();

 private:
  friend class LineCursor;
  bool available() { return pos_ < len_ || fill(); }
  bool fill();

  int fd_;
  std::array<char, 1 << 16> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

// Parses one invocation: a JSON object whose "args" member is the object of a command's arguments.
// It follows parse_json's rules, except that an argument that is a non-empty array of integers 0 to
// 255 (a file's contents, say) is read straight into bytes and held as a binary value rather than
// as one JSON number per element. Any other array stays an array.
Json parse_invocation(std::string_view text);
// The same, reading the rest of the current line of `in`; afterwards `in` stands at the next line.
Json parse_invocation(LineInput& in);

// Why parse_invocation could not read `text`, in Chinese, for the answer to the message: the
// command it names (when the text names one before the fault) and what is wrong. A string with
// half of a UTF-16 surrogate pair (`"\ud83d"` alone: an emoji cut in two) is the fault a page's
// own serializer can produce; the library's description stands for any other.
std::string unreadable_invocation_text(std::string_view text);

// Turns the binary values among the members of `args` back into arrays of numbers, for readers
// that take arguments as plain JSON.
void expand_byte_arrays(Json& args);
}  // namespace qv
