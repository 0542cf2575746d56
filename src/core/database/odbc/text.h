#pragma once
// UTF-8 (the system's text) to and from UTF-16 (the wide-character ODBC API).
#include <cstddef>
#include <string>
#include <string_view>

namespace lmc::odbc {

// Invalid UTF-8 sequences become U+FFFD, so a malformed request text still reaches the server
// as something rather than failing deep inside the driver.
std::u16string to_utf16(std::string_view utf8);

// Appends the UTF-8 form of `n` UTF-16 code units. Unpaired surrogates become U+FFFD.
void append_utf8(std::string& out, const char16_t* s, std::size_t n);

inline std::string to_utf8(std::u16string_view s) {
  std::string out;
  append_utf8(out, s.data(), s.size());
  return out;
}

// Number of UTF-16 code units that the UTF-8 text needs.
std::size_t utf16_length(std::string_view utf8);

// Writes the UTF-16 form into `dst`, which holds utf16_length(utf8) units; answers that count.
std::size_t write_utf16(std::string_view utf8, char16_t* dst);

}  // namespace lmc::odbc
