#pragma once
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

// True when `value` can stand in an HTTP header: no control character other than tab.
bool valid_header_value(std::string_view value);

}  // namespace qv
