/*
 * Filters a JSON text as it streams through, cutting chosen lists to their first entries and
 * copying the other bytes unchanged. The feed loop hands bytes to a strict grammar check and
 * tracks the run still to be copied; a drop suspends that copying from the cut point to the list's
 * own closing bracket. Parser state lives in members, so a piece may end inside a string, number
 * or escape. The first byte that breaks the grammar ends the cutting for good, and the rest passes
 * untouched.
 */
#include "json_list_cut.hpp"

#include <utility>

namespace qv {

namespace {

// Deeper nesting than this is taken as a fault (the page's parser refuses far less).
constexpr std::size_t kMaxDepth = 100'000;
// A key longer than this is not compared with any path.
constexpr std::size_t kMaxKeyLength = 1024;
// Put before the unchanged rest of a broken text once entries were dropped: no JSON text holds it.
constexpr char kBrokenMark = '\x01';

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The states of a number: -, 0, int digits, '.', fraction digits, e/E, exponent sign, exponent digits.
enum Number { kMinus, kZero, kInt, kDot, kFrac, kExp, kExpSign, kExpDigits };

}  // namespace

JsonListCutter::JsonListCutter(std::vector<ListCut> cuts) : cuts_(std::move(cuts)) {}

// Pieces must come in order and from one text per cutter, as nothing here resets the state. A
// piece that lies wholly inside a drop adds nothing to out.
void JsonListCutter::feed(std::string_view in, std::string& out) {
  if (broken_) {
    out.append(in);
    return;
  }
  // An offset into this piece alone; if a drop is still open from an earlier piece, it has no
  // meaning until stop_drop sets it.
  std::size_t run = 0;  // where the bytes to pass began (while not dropping)
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Keys and escapes are left to step, which has to record or count their bytes.
    if (scalar_ == Scalar::string && escape_ == 0 && !is_key_) {
      // The bulk of a long answer: plain text inside strings.
      while (i < n) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
      }
      if (i == n) break;
    }
    if (!step(static_cast<unsigned char>(in[i]), i, in, out, run)) {
      // The bytes before the fault were accepted and are still owed, unless they fell inside a
      // drop.
      if (!dropping_) out.append(in.substr(run, i - run));
      if (dropped_any_) out.push_back(kBrokenMark);
      out.append(in.substr(i));
      broken_ = true;
      dropping_ = false;
      return;
    }
  }
  if (!dropping_) out.append(in.substr(run));
}

// The byte at from is the first one left out; what precedes it is flushed now, because run is not
// kept up during a drop.
void JsonListCutter::start_drop(std::size_t from, std::string_view in, std::string& out, std::size_t& run) {
  out.append(in.substr(run, from - run));
  dropping_ = true;
  dropped_any_ = true;
}

// dropped_any_ stays set, so a fault after the cut list still gets the mark.
void JsonListCutter::stop_drop(std::size_t at, std::size_t& run) {
  dropping_ = false;
  run = at;
}

// In {"a":{"b":[1]}} the list has the keys a and b open around it and matches the path a, b; an
// empty path matches a list at the root. A list inside another list matches nothing, since every
// enclosing container must be an object.
const ListCut* JsonListCutter::target_here() const {
  const std::size_t depth = kinds_.size();
  for (const ListCut& cut : cuts_) {
    if (cut.path.size() != depth || depth > kMaxPathLength) continue;
    bool match = true;
    for (std::size_t k = 0; k < depth && match; ++k)
      match = kinds_[k] == '{' && key_plain_[k] && keys_[k] == cut.path[k];
    if (match) return &cut;
  }
  return nullptr;
}

// A value ended: what may follow is a comma, the container's end, or (at the root) nothing.
bool JsonListCutter::end_scalar() {
  scalar_ = Scalar::none;
  expect_ = Expect::after_value;
  if (kinds_.empty()) root_done_ = true;
  return true;
}

bool JsonListCutter::step(unsigned char c, std::size_t i, std::string_view in, std::string& out, std::size_t& run) {
  switch (scalar_) {
    case Scalar::string:
      if (escape_ == 1) {
        switch (c) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            escape_ = 0;
            return true;
          case 'u':
            escape_ = 2;
            return true;
          default:
            return false;
        }
      }
      if (escape_ >= 2) {
        if (!is_hex(c)) return false;
        escape_ = escape_ == 5 ? 0 : escape_ + 1;
        return true;
      }
      if (c == '"') {
        if (is_key_) {
          is_key_ = false;
          scalar_ = Scalar::none;
          expect_ = Expect::colon;
          return true;
        }
        return end_scalar();
      }
      if (c < 0x20) return false;
      if (c == '\\') escape_ = 1;
      if (is_key_ && kinds_.size() <= kMaxPathLength) {
        std::size_t d = kinds_.size() - 1;
        // Escapes in keys are not decoded, so a key holding one matches no path and its list
        // passes whole.
        if (c == '\\' || keys_[d].size() >= kMaxKeyLength) key_plain_[d] = false;
        else if (key_plain_[d]) keys_[d].push_back(static_cast<char>(c));
      }
      return true;
    case Scalar::literal:
      if (c != static_cast<unsigned char>(*literal_)) return false;
      if (*++literal_ == '\0') end_scalar();
      return true;
    case Scalar::number: {
      const bool digit = is_digit(c);
      switch (number_) {
        case kMinus:
          if (!digit) return false;
          number_ = c == '0' ? kZero : kInt;
          return true;
        case kZero:
        case kInt:
          if (digit && number_ == kInt) return true;
          if (c == '.') { number_ = kDot; return true; }
          if (c == 'e' || c == 'E') { number_ = kExp; return true; }
          if (digit) return false;  // a leading zero followed by digits
          break;
        case kDot:
          if (!digit) return false;
          number_ = kFrac;
          return true;
        case kFrac:
          if (digit) return true;
          if (c == 'e' || c == 'E') { number_ = kExp; return true; }
          break;
        case kExp:
          if (c == '+' || c == '-') { number_ = kExpSign; return true; }
          [[fallthrough]];
        case kExpSign:
          if (!digit) return false;
          number_ = kExpDigits;
          return true;
        case kExpDigits:
          if (digit) return true;
          break;
      }
      // A number has no closing byte of its own: in [12] the bracket both ends 12 and closes the
      // list, so this case must not return.
      end_scalar();  // the byte after the number is read as structure below
      break;
    }
    case Scalar::none:
      break;
  }

  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
  switch (expect_) {
    case Expect::colon:
      if (c != ':') return false;
      expect_ = Expect::value;
      return true;
    case Expect::key:
      // first_ lets {} through but refuses {"a":1,}, where a key must follow the comma.
      if (c == '}' && first_) return close(false);
      if (c != '"') return false;
      first_ = false;
      scalar_ = Scalar::string;
      is_key_ = true;
      if (kinds_.size() <= kMaxPathLength) {
        keys_[kinds_.size() - 1].clear();
        key_plain_[kinds_.size() - 1] = true;
      }
      return true;
    case Expect::after_value:
      if (root_done_ || kinds_.empty()) return false;
      if (c == ',') {
        if (kinds_.back() == '{') {
          expect_ = Expect::key;
          return true;
        }
        expect_ = Expect::value;
        // With a max of 2, [1,2,3] becomes [1,2]: the second comma brings the count to 2 and
        // starts the drop. Commas of nested lists lie at a greater depth and are not counted.
        if (kinds_.size() == target_depth_ && !dropping_ && ++target_commas_ >= target_max_)
          start_drop(i, in, out, run);  // the comma and every entry after it
        return true;
      }
      if (c == ']' || c == '}') {
        const bool array = c == ']';
        // Must come before close, which clears target_depth_. Copying resumes at the bracket
        // itself, so the shortened list is still closed.
        if (kinds_.size() == target_depth_ && dropping_ && array) stop_drop(i, run);
        return close(array);
      }
      return false;
    case Expect::value:
      if (c == ']' && first_) {
        if (kinds_.size() == target_depth_ && dropping_) stop_drop(i, run);
        return close(true);
      }
      first_ = false;
      if (c == '"') {
        scalar_ = Scalar::string;
        is_key_ = false;
        return true;
      }
      if (c == '-' || is_digit(c)) {
        scalar_ = Scalar::number;
        number_ = c == '-' ? kMinus : c == '0' ? kZero : kInt;
        return true;
      }
      if (c == 't' || c == 'f' || c == 'n') {
        scalar_ = Scalar::literal;
        literal_ = c == 't' ? "rue" : c == 'f' ? "alse" : "ull";
        return true;
      }
      if (c == '{' || c == '[') {
        if (!open(c == '[')) return false;
        // No comma precedes the first entry, so a max of 0 starts the drop here, just past the
        // opening bracket.
        if (target_depth_ == kinds_.size() && target_max_ == 0) start_drop(i + 1, in, out, run);
        return true;
      }
      return false;
  }
  return false;
}

bool JsonListCutter::open(bool array) {
  if (kinds_.size() >= kMaxDepth) return false;
  // Looked up before the push, while kinds_ holds just the containers around the list. A
  // target_depth_ of 0 means no list is being cut, since an open list has a depth of at least 1.
  const ListCut* target = array && target_depth_ == 0 ? target_here() : nullptr;
  kinds_.push_back(array ? '[' : '{');
  expect_ = array ? Expect::value : Expect::key;
  first_ = true;
  if (target != nullptr) {
    target_depth_ = kinds_.size();
    target_max_ = target->max;
    target_commas_ = 0;
  }
  return true;
}

bool JsonListCutter::close(bool array) {
  if (kinds_.empty() || kinds_.back() != (array ? '[' : '{')) return false;
  if (kinds_.size() == target_depth_) target_depth_ = 0;
  kinds_.pop_back();
  first_ = false;
  return end_scalar();
}

}  // namespace qv
