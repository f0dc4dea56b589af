#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One list of an answer the page reads only the head of: the array reached from the root through the
// object keys `path` ([] = the root itself) keeps its first `max` entries.
struct ListCut {
  std::vector<std::string> path;
  std::size_t max = 0;
};

// Cuts the listed arrays of a JSON text while it streams through, so that a page asking for twelve
// entries does not have to take fifty thousand across the bridge and parse them. What passes is the
// input minus the dropped entries (and the comma before each), byte for byte.
//
// The text is checked against the JSON grammar on the way. Input that is not JSON keeps failing: from
// the first fault on, the rest passes unchanged, and when entries were dropped before it a control
// byte goes first (invalid anywhere in JSON), so that dropping can never turn a broken answer into a
// readable one. A text that ends early stays unfinished.
class JsonListCutter {
 public:
  // Paths longer than this never match.
  static constexpr std::size_t kMaxPathLength = 8;

  explicit JsonListCutter(std::vector<ListCut> cuts);

  // Appends to `out` what of the next piece of the text passes.
  void feed(std::string_view in, std::string& out);

  // Whether anything was dropped so far.
  bool dropped() const { return dropped_any_; }

 private:
  enum class Expect : std::uint8_t { value, key, colon, after_value };
  enum class Scalar : std::uint8_t { none, string, number, literal };

  bool step(unsigned char c, std::size_t i, std::string_view in, std::string& out, std::size_t& run);
  bool end_scalar();
  bool open(bool array);
  bool close(bool array);
  const ListCut* target_here() const;
  void start_drop(std::size_t i, std::string_view in, std::string& out, std::size_t& run);
  void stop_drop(std::size_t i, std::size_t& run);

  std::vector<ListCut> cuts_;
  // grammar state
  Expect expect_ = Expect::value;
  bool first_ = false;     // right after an opening bracket (an empty container may close)
  bool root_done_ = false;
  std::vector<char> kinds_;  // '[' or '{' per open container
  std::array<std::string, kMaxPathLength> keys_;  // the current key of the shallow open objects
  std::array<bool, kMaxPathLength> key_plain_{};  // written without escapes (comparable)
  // the scalar being read
  Scalar scalar_ = Scalar::none;
  bool is_key_ = false;
  int escape_ = 0;           // 0 none, 1 after '\\', 2..5 reading the hex digits of \u
  int number_ = 0;           // the number's state (see end_scalar)
  const char* literal_ = nullptr;  // the rest of "true", "false" or "null" still expected
  // the list being cut (at most one is open at a time: paths run through objects only)
  std::size_t target_depth_ = 0;  // kinds_.size() of the open target, 0 = none
  std::size_t target_max_ = 0;
  std::size_t target_commas_ = 0;
  bool dropping_ = false;
  bool dropped_any_ = false;
  bool broken_ = false;
};

}  // namespace qv
