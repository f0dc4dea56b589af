#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "publish/devtools.hpp"

namespace qv::publish {

// Number of polling passes of a selector wait: seconds*1000/300, at least 1.
int selector_wait_passes(int seconds);

// Polls the selectors in order every 300 ms for `seconds`; returns the first match and the
// selector that matched, or none.
std::optional<std::pair<Element, std::string>> wait_any_selector(Page& page, const std::vector<std::string>& selectors,
                                                                 int seconds);

// Types into the focused element: insertText per line, Enter between lines, 80 ms after each
// line and 500 ms more at the end. Throws ClientError when insertText fails.
void type_text(Page& page, const std::string& text);

// Evaluates a script for an integer; -1 on any failure or non-integer value.
std::int64_t eval_number(Page& page, const std::string& script);
// Evaluates a script for a text; the empty text on any failure or non-text value.
std::string eval_string(Page& page, const std::string& script);

// Marks the title input found by the flow.
extern const char* const kTitleMarkFunction;
// Trimmed length (UTF-16 units) of the marked title / body; -1 when nothing is marked.
extern const char* const kTitleReadbackScript;
extern const char* const kBodyReadbackScript;
// The script that clicks the first button whose trimmed text equals `button_text`; answers
// whether it found one.
std::string submit_script(const std::string& button_text);
// The ranked body-editor search over the platform's preferred selectors.
std::string body_locator_script(const std::vector<std::string>& body_selectors);
// Builds the page-structure description as pretty JSON text.
extern const char* const kDumpScript;

// Command: the structure of the first page of the platform's open browser, as JSON text.
std::string platform_dump_dom(const std::string& platform);

}  // namespace qv::publish
