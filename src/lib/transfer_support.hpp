#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// The media type for a file name by its extension (the text after the last ".", unless the
// name starts with its only "."), from the system's table of media types, ignoring case;
// "application/octet-stream" for an unknown or missing extension.
std::string mime_type_for(std::string_view file_name);

// A response body as UTF-8 text, decoded with the charset that `content_type` names (UTF-8 when
// it names none or one this system does not know), each invalid sequence replaced by U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

// decode_body for a body that arrives in pieces: each piece is decoded as it comes (a sequence cut
// between two pieces is held until the next), so the body is never kept beside its text. The
// text equals decode_body of the whole body, however it was cut.
class BodyDecoder {
 public:
  explicit BodyDecoder(std::string_view content_type);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Room for about `n` bytes of text.
  void reserve(std::size_t n) { out_.reserve(n); }
  void feed(std::string_view piece);
  // The text of everything fed (a sequence left unfinished at the end is replaced by U+FFFD).
  std::string finish();

 private:
  void convert(std::string_view in, bool last);

  void* cd_ = nullptr;   // the iconv converter; none for UTF-8
  std::string pending_;  // the start of a sequence the next piece finishes
  std::string out_;
};

// True when `value` can stand in an HTTP header: no control character other than tab.
bool valid_header_value(std::string_view value);

}  // namespace qv
