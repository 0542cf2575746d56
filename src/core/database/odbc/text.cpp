/*
 * Converts text between UTF-8 and UTF-16, replacing malformed input instead of failing. Towards
 * UTF-16, utf16_length and write_utf16 both walk the text through next_code_point, so the count of
 * one matches the units the other writes; to_utf16 relies on this to size its string once and fill
 * it in place.
 */
#include "database/odbc/text.h"

#include <cstdint>

#include "base/utf8.h"

namespace lmc::odbc {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i], advancing i; malformed input yields U+FFFD and skips one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  char32_t cp = 0;
  const std::size_t n = utf8::decode(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size(), cp);
  // A zero length marks malformed input; i must still move, or the callers' loops would never end.
  if (n == 0) {
    ++i;
    return kReplacement;
  }
  i += n;
  return cp;
}

}  // namespace

std::size_t write_utf16(std::string_view utf8, char16_t* dst) {
  char16_t* p = dst;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = next_code_point(utf8, i);
    // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      *p++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      *p++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      *p++ = static_cast<char16_t>(cp);
    }
  }
  return static_cast<std::size_t>(p - dst);
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out(utf16_length(utf8), u'\0');
  write_utf16(utf8, out.data());
  return out;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size();) n += next_code_point(utf8, i) >= 0x10000 ? 2 : 1;
  return n;
}

void append_utf8(std::string& out, const char16_t* s, std::size_t n) {
  // Plain ASCII is by far the common case in result sets; copy it without decoding.
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      utf8::append(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      utf8::append(out, kReplacement);
    } else {
      utf8::append(out, c);
    }
  }
}

}  // namespace lmc::odbc
