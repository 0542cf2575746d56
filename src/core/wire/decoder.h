#pragma once
// Reading a message from the cloud service into one JSON value.
//
// A text message is UTF-8. A binary message is UTF-8 as well unless a byte-order mark or the
// zero bytes among its first four bytes show UTF-16 or UTF-32 (little or big endian); a mark is
// dropped. Invalid text in any of these encodings is refused.
//
// The JSON reader is strict: one value, white space around it and nothing else; no NaN or
// Infinity, no comments, no unpaired surrogate escapes, no raw control characters in texts.
//   - Duplicate member names: the last value counts, at the place of the first.
//   - A number with a fraction or an exponent is a double; one too large for a double is
//     refused, one too small for it becomes zero. Other numbers are integers: a negative one
//     that fits 64 bits is a number_integer, a non-negative one that fits a number_unsigned, and
//     any larger one keeps all its digits as a big integer (see encoder.h), so that an id is
//     echoed exactly.
//   - Objects and arrays nest at most MAX_NESTING_DEPTH deep.
// Failures are MessageErrors whose text gives the offset and the reason but never quotes the
// message, which can hold passwords.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/json.h"

namespace lmc {

enum class MessageKind { text, binary };

// Deep enough for any request the service sends, shallow enough that a hostile message cannot
// exhaust the stack of the reader, the encoder or the destructor.
inline constexpr std::size_t MAX_NESTING_DEPTH = 512;

class MessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a binary message, as UTF-8 without a byte-order mark.
std::string binary_message_text(std::string_view bytes);

// Reads UTF-8 `text` as one JSON value; text that is not UTF-8 is refused.
Json parse_json(std::string_view text);

// The JSON value a message carries.
Json decode_message(std::string_view message, MessageKind kind);

}  // namespace lmc
