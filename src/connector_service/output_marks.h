#pragma once
// Standard output carries UTF-8 whether it is a console, a file or a pipe. The marks are
// spelled as bytes so that the compiler's execution character set does not matter.
#include <string_view>

namespace lmc {

inline constexpr std::string_view CHECK_MARK = "\xE2\x9C\x93";  // U+2713
inline constexpr std::string_view CROSS_MARK = "\xE2\x9C\x97";  // U+2717
inline constexpr std::string_view ARROW = "\xE2\x86\x92";       // U+2192

}  // namespace lmc
