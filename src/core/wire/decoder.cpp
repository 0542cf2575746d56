/*
 * Turns a received message into a Json value and refuses malformed input with a MessageError that
 * names an offset. A binary message first has its encoding detected and is converted to UTF-8; any
 * other message must be UTF-8 already. A recursive descent reader then moves one pointer through
 * the text, each step leaving it just past what it consumed. Encoding errors count bytes from the
 * start of the message, mark included, while JSON errors count them in the UTF-8 text being
 * parsed. The encoding check has to come before the parsing, because the reader copies text bytes
 * without checking them again.
 */
#include "wire/decoder.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "wire/encoder.h"

namespace lmc {
namespace {

// ---- binary messages ----

enum class Encoding { utf8, utf16le, utf16be, utf32le, utf32be };

std::string_view encoding_name(Encoding e) {
  switch (e) {
    case Encoding::utf8: return "UTF-8";
    case Encoding::utf16le: return "UTF-16LE";
    case Encoding::utf16be: return "UTF-16BE";
    case Encoding::utf32le: return "UTF-32LE";
    case Encoding::utf32be: return "UTF-32BE";
  }
  return "UTF-8";
}

[[noreturn]] void fail_encoding(Encoding e, std::size_t offset) {
  throw MessageError("message is not valid " + std::string(encoding_name(e)) + " (at byte " + std::to_string(offset) +
                     ")");
}

// The encoding and the length of its byte-order mark. Without a mark, the first characters of
// a JSON text are ASCII, so their zero bytes give the width and the byte order away.
std::pair<Encoding, std::size_t> detect_encoding(const unsigned char* b, std::size_t n) {
  // The length is compared first, so a message shorter than the mark is not read past its end.
  auto starts = [&](std::initializer_list<unsigned char> mark) {
    if (n < mark.size()) return false;
    std::size_t i = 0;
    for (unsigned char m : mark) {
      if (b[i++] != m) return false;
    }
    return true;
  };
  if (starts({0x00, 0x00, 0xFE, 0xFF})) return {Encoding::utf32be, 4};
  // This mark begins with the two bytes of the UTF-16LE mark, so it must be tested before that
  // one.
  if (starts({0xFF, 0xFE, 0x00, 0x00})) return {Encoding::utf32le, 4};
  if (starts({0xFE, 0xFF})) return {Encoding::utf16be, 2};
  if (starts({0xFF, 0xFE})) return {Encoding::utf16le, 2};
  if (starts({0xEF, 0xBB, 0xBF})) return {Encoding::utf8, 3};
  if (n >= 4) {
    if (b[0] == 0) return {b[1] != 0 ? Encoding::utf16be : Encoding::utf32be, 0};  // 00 xx / 00 00 00 xx
    // Both following bytes count: a quote and then U+0100 in UTF-16LE is 22 00 00 01, where the
    // third byte alone would suggest UTF-32LE.
    if (b[1] == 0) return {b[2] != 0 || b[3] != 0 ? Encoding::utf16le : Encoding::utf32le, 0};  // xx 00 / xx 00 00 00
  } else if (n == 2) {
    // Two bytes can hold one whole UTF-16 character, such as the digit 7 as 37 00 in little-endian
    // order.
    if (b[0] == 0) return {Encoding::utf16be, 0};
    if (b[1] == 0) return {Encoding::utf16le, 0};
  }
  // An empty message also ends here and is refused later by the reader, which expects a value.
  return {Encoding::utf8, 0};
}

// `base` is the length of the mark already skipped; adding it makes error offsets count from the
// start of the message.
std::string utf16_to_utf8(const unsigned char* b, std::size_t n, std::size_t base, bool big_endian) {
  const Encoding enc = big_endian ? Encoding::utf16be : Encoding::utf16le;
  if (n % 2 != 0) fail_encoding(enc, base + n - 1);
  auto unit = [&](std::size_t i) -> char32_t {
    return big_endian ? char32_t(b[i] << 8 | b[i + 1]) : char32_t(b[i + 1] << 8 | b[i]);
  };
  std::string out;
  out.reserve(n / 2);
  for (std::size_t i = 0; i < n; i += 2) {
    char32_t u = unit(i);
    // A low surrogate is valid only after a high one, and the branch below consumes those, so one
    // met here stands alone.
    if (u >= 0xDC00 && u <= 0xDFFF) fail_encoding(enc, base + i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 4 > n) fail_encoding(enc, base + i);
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) fail_encoding(enc, base + i);
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The extra step of 2 skips the low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    utf8::append(out, u);
  }
  return out;
}

std::string utf32_to_utf8(const unsigned char* b, std::size_t n, std::size_t base, bool big_endian) {
  const Encoding enc = big_endian ? Encoding::utf32be : Encoding::utf32le;
  // The offset is that of the incomplete last character: with 10 bytes it is 8, plus the mark.
  if (n % 4 != 0) fail_encoding(enc, base + n - n % 4);
  std::string out;
  out.reserve(n / 4);
  for (std::size_t i = 0; i < n; i += 4) {
    // The bytes are widened before the shift, since a byte of 0x80 or more shifted by 24 does not
    // fit in a signed int.
    const char32_t u = big_endian ? char32_t(b[i]) << 24 | char32_t(b[i + 1]) << 16 | char32_t(b[i + 2]) << 8 | b[i + 3]
                                  : char32_t(b[i + 3]) << 24 | char32_t(b[i + 2]) << 16 | char32_t(b[i + 1]) << 8 | b[i];
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) fail_encoding(enc, base + i);
    utf8::append(out, u);
  }
  return out;
}

void check_utf8(std::string_view text, std::size_t base) {
  const std::size_t bad = utf8::first_invalid(text.data(), text.size());
  if (bad != std::string::npos) fail_encoding(Encoding::utf8, base + bad);
}

// ---- JSON ----

class Reader {
 public:
  // Only pointers into the text are kept, so the text must outlive the reader.
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Json read() {
    skip_space();
    Json v = value();
    skip_space();
    // One message holds one value: "1 2" is refused at the 2.
    if (p_ != end_) fail("unexpected data after the JSON value");
    return v;
  }

 private:
  // Above this many members, duplicates are found through an index instead of a scan.
  static constexpr std::size_t kIndexedObject = 16;

  [[noreturn]] void fail(std::string_view reason) const {
    throw MessageError("invalid JSON at offset " + std::to_string(p_ - begin_) + ": " + std::string(reason));
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  void enter() {
    // Each level of nesting is a level of recursion, so the limit bounds the stack used. Closing
    // an object or array lowers the depth again, so [[],[]] reaches depth 2, not 3.
    if (++depth_ > MAX_NESTING_DEPTH) fail("nested deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels");
  }

  // Expects white space to be skipped already. The first character alone decides the kind of
  // value, and object() and array() call back here for what they contain.
  Json value() {
    if (p_ == end_) fail("expected a value");
    switch (*p_) {
      case '{': return object();
      case '[': return array();
      case '"': {
        std::string s;
        string(s);
        return Json(std::move(s));
      }
      case 't': literal("true"); return Json(true);
      case 'f': literal("false"); return Json(false);
      case 'n': literal("null"); return Json(nullptr);
      default:
        if (*p_ == '-' || is_digit(*p_)) return number();
        fail("expected a value");
    }
  }

  void literal(std::string_view word) {
    // The remaining length is checked before the view is made, so a text cut off after "tru" is
    // not read past its end.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      fail("expected a value");
    }
    p_ += word.size();
  }

  Json object() {
    enter();
    ++p_;
    Json obj(Json::value_t::object);
    // The plain vector under the ordered map: members are placed here without its key scans.
    auto& members = static_cast<Members&>(*obj.get_ptr<Json::object_t*>());
    std::unordered_map<std::string, std::size_t> index;  // filled only for large objects
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return obj;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') fail("expected a member name");
      std::string key;
      string(key);
      skip_space();
      if (p_ == end_ || *p_ != ':') fail("expected ':'");
      ++p_;
      skip_space();
      place(members, index, std::move(key), value());
      skip_space();
      if (p_ == end_) fail("expected ',' or '}'");
      if (*p_ == ',') {
        ++p_;
        // The loop now demands another name, so a trailing comma as in {"a":1,} is refused.
        skip_space();
        continue;
      }
      if (*p_ != '}') fail("expected ',' or '}'");
      ++p_;
      --depth_;
      return obj;
    }
  }

  using Members = Json::object_t::Container;

  // A duplicate name's value replaces the first one's, in its place. Names are looked up in
  // `index` once the object is large, so that many members cost no quadratic scan.
  static void place(Members& members, std::unordered_map<std::string, std::size_t>& index, std::string key, Json v) {
    // A position equal to the member count means the name is new.
    std::size_t found = members.size();
    if (members.size() < kIndexedObject) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) {
          found = i;
          break;
        }
      }
    } else {
      // The index is built once, when a name arrives with 16 members already placed. Members are
      // never removed or moved, so the positions in it stay right.
      if (index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      }
      // The key is copied here because a new member still needs it below. The position recorded is
      // the one emplace_back() is about to fill.
      auto [it, inserted] = index.emplace(key, members.size());
      if (!inserted) found = it->second;
    }
    if (found < members.size()) {
      members[found].second = std::move(v);
    } else {
      members.emplace_back(std::move(key), std::move(v));
    }
  }

  Json array() {
    enter();
    ++p_;
    Json arr(Json::value_t::array);
    auto& elements = *arr.get_ptr<Json::array_t*>();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return arr;
    }
    for (;;) {
      // After a comma this call meets the closing bracket of [1,] and refuses it.
      elements.push_back(value());
      skip_space();
      if (p_ == end_) fail("expected ',' or ']'");
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != ']') fail("expected ',' or ']'");
      ++p_;
      --depth_;
      return arr;
    }
  }

  // The text is valid UTF-8 already; only the escapes and control characters need checking.
  void string(std::string& out) {
    ++p_;
    // Ordinary bytes are not copied one by one: `run` marks where the uncopied stretch begins, and
    // it is appended whole at an escape or the closing quote.
    const char* run = p_;
    for (;;) {
      if (p_ == end_) fail("unterminated text");
      // Unsigned, because bytes of multi-byte characters could be negative as plain char and would
      // then pass for control characters.
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return;
      }
      if (c == '\\') {
        out.append(run, p_);
        escape(out);
        run = p_;
        continue;
      }
      if (c < 0x20) fail("control character in text");
      ++p_;
    }
  }

  void escape(std::string& out) {
    ++p_;
    if (p_ == end_) fail("unterminated text");
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default:
        // Steps back so that the reported offset is that of the bad character, not the one after
        // it.
        --p_;
        fail("invalid escape");
    }
    char32_t u = hex4();
    if (u >= 0xDC00 && u <= 0xDFFF) fail("unpaired surrogate escape");
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("unpaired surrogate escape");
      p_ += 2;
      const char32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate escape");
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, u);
  }

  char32_t hex4() {
    // Checked once for all four digits, so the loop needs no end test of its own.
    if (end_ - p_ < 4) fail("invalid \\u escape");
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_;
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        fail("invalid \\u escape");
      }
      v = v << 4 | static_cast<char32_t>(d);
      ++p_;
    }
    return v;
  }

  Json number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) fail("expected a digit");
    // A leading zero ends the integer part, so in 012 the number is 0 and the caller then refuses
    // the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail("expected a digit after the decimal point");
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail("expected a digit in the exponent");
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }

    // Integers stay exact: non-negative ones up to 18446744073709551615 fit the unsigned type,
    // negative ones down to -9223372036854775808 the signed one. Anything beyond goes on as its
    // digits to make_big_integer().
    if (!is_float) {
      if (negative) {
        std::int64_t v;
        if (std::from_chars(start, p_, v).ec == std::errc()) return Json(v);
      } else {
        std::uint64_t v;
        if (std::from_chars(start, p_, v).ec == std::errc()) return Json(v);
      }
      return make_big_integer(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    }

    double d;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc()) return Json(d);
    // The syntax was checked above, so a failure here means out of range, and from_chars() reports
    // too large and too small alike.
    if (overflows(start, p_)) {
      // Points the error at the start of the number instead of its end.
      p_ = start;
      fail("number too large for a double");
    }
    // Too small for a double becomes zero and keeps its sign.
    return Json(negative ? -0.0 : 0.0);
  }

  // For a number out of a double's range: whether it is too large (else it is too small). The
  // decimal exponent of its first non-zero digit tells.
  static bool overflows(const char* s, const char* e) {
    // Relies on number() having checked the syntax, so a digit surely follows an exponent's letter
    // and sign.
    if (*s == '-') ++s;
    long long int_digits = 0, leading_zeros = 0, position = 0;
    bool seen_nonzero = false, after_point = false;
    for (; s != e && *s != 'e' && *s != 'E'; ++s) {
      if (*s == '.') {
        after_point = true;
        continue;
      }
      if (!after_point) ++int_digits;
      if (!seen_nonzero) {
        if (*s != '0') {
          seen_nonzero = true;
          leading_zeros = position;
        }
      }
      ++position;
    }
    long long exp = 0;
    if (s != e) {
      ++s;
      bool neg = false;
      if (*s == '+' || *s == '-') neg = *s++ == '-';
      for (; s != e; ++s) {
        // Digits are dropped once the exponent reaches a thousand million, so a very long one
        // cannot overflow; its sign still decides the answer.
        if (exp < 1'000'000'000) exp = exp * 10 + (*s - '0');
      }
      if (neg) exp = -exp;
    }
    // For 1e400 this is 1 - 0 - 1 + 400 = 400, too large. For 0.001e-400 it is 1 - 3 - 1 - 400 =
    // -403, too small.
    return int_digits - leading_zeros - 1 + exp > 0;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
};

}  // namespace

std::string binary_message_text(std::string_view bytes) {
  auto b = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto [enc, mark] = detect_encoding(b, bytes.size());
  const unsigned char* body = b + mark;
  const std::size_t n = bytes.size() - mark;
  switch (enc) {
    case Encoding::utf16le: return utf16_to_utf8(body, n, mark, false);
    case Encoding::utf16be: return utf16_to_utf8(body, n, mark, true);
    case Encoding::utf32le: return utf32_to_utf8(body, n, mark, false);
    case Encoding::utf32be: return utf32_to_utf8(body, n, mark, true);
    case Encoding::utf8: break;
  }
  // UTF-8 needs no conversion, only the check and a copy without the mark.
  std::string_view text = bytes.substr(mark);
  check_utf8(text, mark);
  return std::string(text);
}

Json parse_json(std::string_view text) {
  // No mark is removed on this path, so a text that begins with one is refused by the reader.
  check_utf8(text, 0);
  return Reader(text).read();
}

Json decode_message(std::string_view message, MessageKind kind) {
  if (kind == MessageKind::binary) {
    // Held in a local because the reader points into it. It is valid UTF-8 by now, so the check in
    // parse_json() is not repeated.
    const std::string text = binary_message_text(message);
    return Reader(text).read();
  }
  return parse_json(message);
}

}  // namespace lmc
