#pragma once
// The JSON text of the files this system writes: pure ASCII, every other character as a \u
// escape (lower-case hex, UTF-16 surrogate pairs beyond the basic plane), so any reader whose
// encoding agrees with ASCII reads them.
#include <string>
#include <string_view>

#include "app/json.h"

namespace lmc {

// A JSON string literal, quotes included. Bytes that are not valid UTF-8 become U+FFFD.
std::string ascii_json_string(std::string_view utf8);

// The value on one line: ", " between members and elements, ": " after a name.
std::string ascii_json_line(const Json& value);

// The value with members and elements one per line, indented by `indent` spaces per level,
// lines joined by `line_end`, no line end after the last line.
std::string ascii_json_indented(const Json& value, int indent, std::string_view line_end);

}  // namespace lmc
