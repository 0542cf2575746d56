#pragma once
// The JSON text of the configuration file: members and elements one per line, in the wire's
// pure-ASCII form (every other character as a lower-case \u escape), so any reader whose
// encoding agrees with ASCII reads it.
#include <string>
#include <string_view>

#include "app/json.h"

namespace lmc {

// Indented by `indent` spaces per level, lines joined by `line_end`, no line end after the last
// line. Throws WireError for a text that is not valid UTF-8.
std::string ascii_json_indented(const Json& value, int indent, std::string_view line_end);

}  // namespace lmc
