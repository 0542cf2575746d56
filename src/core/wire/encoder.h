#pragma once
// The JSON form of every reply sent to the cloud service.
//
// The form is exact, so that the service can compare replies byte for byte:
//   - separators ", " and ": ", no other white space, no line break;
//   - pure ASCII: every character outside U+0020..U+007E (and the quotation mark and backslash)
//     is escaped; \b \f \n \r \t by name, the rest as \u with four lower-case hex digits, a
//     character above U+FFFF as its UTF-16 surrogate pair; "/" is not escaped;
//   - integers with all their digits;
//   - floating-point numbers as the shortest digits that read back to the same double, plainly
//     when the decimal exponent is from -4 to 15 (1.0, 0.0001, 1000000000000000.0), otherwise as
//     mantissa, "e", sign and at least two exponent digits (1e+16, 1e-05, 1.5e+300); -0.0.
//
// A value with no JSON number, text or structure of its own travels inside `Json` as a binary
// value whose subtype says what it is (`OpaqueKind`):
//   - big_integer: an integer beyond 64 bits as the request carried it, kept as its ASCII digits
//     (with a leading "-" when negative). The encoder writes the digits back verbatim, so such an
//     `id` is echoed unchanged; the database layer sees a binary value, not a number, and refuses
//     to bind it.
// The encoder refuses any other binary value with a WireError; the reply then takes the error
// path.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/json.h"

namespace lmc {

class WireBuffer;

enum class OpaqueKind : std::uint64_t {
  big_integer = 0x4c00,
};

// A value the encoder cannot write: invalid UTF-8 in a text, NaN or infinity, or a value kind
// with no JSON form. The text says which, and never quotes the value itself.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string encode_wire(const Json& value);

// Appends the encoding of `value` to `out`. On failure `out` holds a partial encoding; discard it.
void encode_wire_into(std::string& out, const Json& value);
void encode_wire_into(WireBuffer& out, const Json& value);

// Single values written straight into a reply, for results that are encoded as they are fetched
// rather than built as Json first. Same forms, byte for byte, as encode_wire gives.
namespace wire {
// A text in double quotes; WireError for invalid UTF-8.
void put_text(WireBuffer& out, std::string_view utf8);
// The inside of a text (no quotes) from UTF-16 units, as the driver hands text over. A surrogate
// pair is written as its two escapes; an unpaired surrogate as \ufffd, as its UTF-8 form would.
void put_utf16_text_body(WireBuffer& out, const char16_t* s, std::size_t n);
void put_integer(WireBuffer& out, std::int64_t v);
// WireError for NaN and infinity.
void put_double(WireBuffer& out, double v);
// WireError unless the number has a wire form (NaN and infinity have none).
void require_wire_form(double v);

// The same forms written at `w`, for callers that reserve room for a whole row at once; each
// answers the end of what it wrote and writes at most the bytes its constant says.
inline constexpr std::size_t kMaxIntegerBytes = 20;  // -9223372036854775808
inline constexpr std::size_t kMaxDoubleBytes = 24;   // -2.2250738585072014e-308
inline constexpr std::size_t kMaxBytesPerUtf16Unit = 6;
char* write_integer(char* w, std::int64_t v);
// WireError for NaN and infinity, before anything is written.
char* write_double(char* w, double v);
char* write_utf16_text_body(char* w, const char16_t* s, std::size_t n);
}  // namespace wire

// A value of one of the opaque kinds, its payload being the given bytes.
Json make_opaque(OpaqueKind kind, std::string_view payload);

// An integer beyond 64 bits; `digits` must be an optional "-" and decimal digits.
inline Json make_big_integer(std::string_view digits) { return make_opaque(OpaqueKind::big_integer, digits); }

bool is_big_integer(const Json& value);

// The digits of a big integer; empty for any other value.
std::string_view big_integer_digits(const Json& value);

// How a request value reads in log lines and in "Unknown action: ...": a text unchanged, null
// as "None", booleans as "True" and "False", anything else in its wire form.
std::string display_text(const Json& value);

}  // namespace lmc
