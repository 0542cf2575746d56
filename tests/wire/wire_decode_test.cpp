// Reading requests: strict JSON, exact numbers, the encodings of binary messages.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "wire/decoder.h"
#include "wire/encoder.h"

namespace lmc {
namespace {

// Gives the refusal's text, or "(accepted)", so a test can check the exact message or merely that
// there was one. An exception of another type passes through and fails the test.
std::string error_of(std::string_view message, MessageKind kind = MessageKind::text) {
  try {
    decode_message(message, kind);
  } catch (const MessageError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(WireDecode, NumbersKeepTheirKindAndDigits) {
  EXPECT_TRUE(parse_json("1").is_number_integer());
  EXPECT_TRUE(parse_json("1.0").is_number_float());
  EXPECT_TRUE(parse_json("1e2").is_number_float());
  EXPECT_TRUE(parse_json("1E-2").is_number_float());
  EXPECT_EQ(parse_json("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(parse_json("18446744073709551615").get<std::uint64_t>(), UINT64_MAX);
  // As an integer, minus zero is plain 0. As a float it keeps its sign, which only signbit shows,
  // since -0.0 == 0.0.
  EXPECT_EQ(parse_json("-0").get<std::int64_t>(), 0);
  EXPECT_TRUE(std::signbit(parse_json("-0.0").get<double>()));

  // Beyond 64 bits, every digit survives the round trip.
  const std::string huge[] = {"18446744073709551616", "-9223372036854775809", std::string(400, '7'),
                              "-1" + std::string(350, '0')};
  // The first two are one above UINT64_MAX and one below INT64_MIN, the nearest integers that no
  // 64-bit type holds.
  for (const auto& digits : huge) {
    const Json v = parse_json(digits);
    ASSERT_TRUE(is_big_integer(v)) << digits;
    EXPECT_EQ(big_integer_digits(v), digits);
    EXPECT_EQ(encode_wire(v), digits);
  }

  // Too small for a double reads as zero; too large is refused rather than becoming infinity.
  EXPECT_EQ(encode_wire(parse_json("1e-400")), "0.0");
  EXPECT_EQ(encode_wire(parse_json("-0.000001e-400")), "-0.0");
  EXPECT_EQ(error_of("[1e400]"), "invalid JSON at offset 1: number too large for a double");
  // Here the exponent itself does not fit a signed 64-bit integer, so a reader that let it wrap
  // could take the number for a small one.
  EXPECT_NE(error_of("-123.5e99999999999999999999"), "(accepted)");
  // The value is 1e309, just over the largest double (about 1.8e308), though neither the digits
  // nor the exponent show it alone.
  EXPECT_NE(error_of("0.00000000000000001e326"), "(accepted)");
}

TEST(WireDecode, TextsAndEscapes) {
  EXPECT_EQ(parse_json(R"("a\"\\\/\b\f\n\r\t")").get<std::string>(), "a\"\\/\b\f\n\r\t");
  // Hex digits may be of either case, and the surrogate pair becomes one character, U+1F600, in
  // four UTF-8 bytes rather than two of three.
  EXPECT_EQ(parse_json(R"("\u00e9\u00E9\ud83d\ude00")").get<std::string>(), "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80");
  // The expected text is built with a length, because a plain literal would end at the NUL and
  // compare as empty.
  EXPECT_EQ(parse_json(R"("\u0000")").get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(parse_json("\"caf\xC3\xA9\"").get<std::string>(), "caf\xC3\xA9");
}

TEST(WireDecode, MalformedJsonIsRefused) {
  // The last entry is a form feed before a 1: JSON's white space is only space, tab, CR and LF.
  // Its literal is split so that the 1 does not join the hex escape.
  const char* bad[] = {
      "", " ", "01", "1.", ".5", "+1", "-", "1e", "1e+", "NaN", "Infinity", "-Infinity", "nul", "tru", "True",
      "[1,]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{'a':1}", "[1] x", "{} {}", "\"abc", "\"\\x\"",
      "\"\\u12\"", "\"\\u12G4\"", "\"\t\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800x\"",
      "/* c */ 1", "[", "{", "{\"a\":", "\x0c" "1",
  };
  for (const char* b : bad) EXPECT_NE(error_of(b), "(accepted)") << '"' << b << '"';
  // The offset is that of the value's first letter, t at 6, not the place where the word breaks
  // off.
  EXPECT_EQ(error_of("{\"a\": tru}"), "invalid JSON at offset 6: expected a value");
  EXPECT_EQ(error_of("[1] x"), "invalid JSON at offset 4: unexpected data after the JSON value");
  EXPECT_EQ(error_of(" \t\r\n[1]\n "), "(accepted)");
}

TEST(WireDecode, FailuresNeverQuoteTheMessage) {
  // Each message breaks at a different point in or after the value: a raw control character, an
  // unknown escape, a missing quote, a byte that is not UTF-8, and an early end.
  const char* messages[] = {
      "{\"password\": \"hunter2\x01\"}",
      "{\"password\": \"hunter2\\q\"}",
      "{\"password\": hunter2}",
      "{\"password\": \"hunter2\xFF\"}",
      "{\"password\": \"hunter2",
  };
  for (const char* m : messages) {
    const std::string e = error_of(m);
    EXPECT_NE(e, "(accepted)");
    EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
  }
}

TEST(WireDecode, DuplicateMembersLastValueCountsAtFirstPlace) {
  EXPECT_EQ(encode_wire(parse_json(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
  // Large objects find duplicates through an index; the outcome must be the same.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // k3 now occurs three times and k39 twice, so the index must still lead to the first entry after
  // it has been overwritten once.
  big += R"("k3": "again", "k39": "last", "k3": "final"})";
  const Json v = parse_json(big);
  EXPECT_EQ(v.size(), 40u);
  EXPECT_EQ(v["k3"], "final");
  EXPECT_EQ(v["k39"], "last");
  EXPECT_EQ(v.begin().key(), "k0");
  // k3 keeps its fourth place although its final value came last of all.
  EXPECT_EQ(std::next(v.begin(), 3).key(), "k3");
}

TEST(WireDecode, NestingIsBounded) {
  auto nested = [](std::size_t depth) {
    std::string s;
    // Levels alternate between arrays and objects, so both count towards the bound: nested(3) is
    // [{"a": [1]}]. The spacing is the encoder's own, which lets the round trip below compare
    // exactly.
    for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"a\": " : "[";
    s += "1";
    for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
  };
  EXPECT_EQ(error_of(nested(MAX_NESTING_DEPTH)), "(accepted)");
  EXPECT_EQ(encode_wire(parse_json(nested(MAX_NESTING_DEPTH))), nested(MAX_NESTING_DEPTH));
  // 512 accepted levels are 256 pairs of "[" (1 byte) and the object opening (6 bytes): 256 × 7 =
  // 1792, where level 513 opens.
  EXPECT_EQ(error_of(nested(MAX_NESTING_DEPTH + 1)), "invalid JSON at offset 1792: nested deeper than 512 levels");
  // A recursive parser without the bound could run out of stack on a million open brackets.
  EXPECT_NE(error_of(std::string(1'000'000, '[')), "(accepted)");
}

TEST(WireDecode, TextMessagesMustBeUtf8) {
  EXPECT_EQ(error_of("{\"a\": \"\xC3\"}"), "message is not valid UTF-8 (at byte 7)");
  // These three bytes are the surrogate U+D800 written as UTF-8, which the standard forbids.
  EXPECT_EQ(error_of("[\"\xED\xA0\x80\"]"), "message is not valid UTF-8 (at byte 2)");
  // A text message carries characters, not bytes: a byte-order mark in it is not white space.
  EXPECT_NE(error_of("\xEF\xBB\xBF[1]"), "(accepted)");
}

// `[\"é😀\"]` in each encoding.
std::string encode_units(std::u32string_view text, int width, bool big_endian, bool mark) {
  std::u32string s = mark ? U"\uFEFF" : U"";
  s += text;
  std::string out;
  auto put = [&](std::uint32_t unit, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      // For U+00E9 in two bytes, big endian shifts by 8 and then 0, giving 00 E9; little endian
      // gives E9 00.
      const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
      out.push_back(static_cast<char>((unit >> shift) & 0xFF));
    }
  };
  for (char32_t c : s) {
    if (width == 4) {
      put(c, 4);
    } else if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D, its lower ten bits 0x200
      // give DE00.
      put(0xD800 + ((c - 0x10000) >> 10), 2);
      put(0xDC00 + ((c - 0x10000) & 0x3FF), 2);
    } else {
      put(c, 2);
    }
  }
  return out;
}

TEST(WireDecode, BinaryMessagesInEveryUnicodeEncoding) {
  const std::u32string text = U"[\"\u00e9\U0001F600\", 12]";
  const std::string expected = R"(["\u00e9\ud83d\ude00", 12])";
  for (int width : {2, 4}) {
    for (bool big_endian : {false, true}) {
      // Without a mark only the zero bytes around the opening bracket tell the encodings apart: 5B
      // 00 followed by a non-zero byte is UTF-16LE, 5B 00 00 00 is UTF-32LE.
      for (bool mark : {false, true}) {
        const std::string bytes = encode_units(text, width, big_endian, mark);
        EXPECT_EQ(encode_wire(decode_message(bytes, MessageKind::binary)), expected)
            << "width " << width << " big endian " << big_endian << " mark " << mark;
      }
    }
  }
  // In a binary message the UTF-8 mark is skipped, while a text message that starts with it is
  // refused.
  EXPECT_EQ(encode_wire(decode_message("\xEF\xBB\xBF[\"\xC3\xA9\"]", MessageKind::binary)), R"(["\u00e9"])");
  EXPECT_EQ(encode_wire(decode_message("[\"\xC3\xA9\"]", MessageKind::binary)), R"(["\u00e9"])");
  // Two bytes: a one-character text in UTF-16.
  EXPECT_EQ(encode_wire(decode_message(std::string("7\0", 2), MessageKind::binary)), "7");
  // The literal is split because "\07" would be read as one octal escape; the explicit length
  // keeps the NUL.
  EXPECT_EQ(encode_wire(decode_message(std::string("\0" "7", 2), MessageKind::binary)), "7");
  EXPECT_EQ(encode_wire(decode_message("7", MessageKind::binary)), "7");
}

TEST(WireDecode, BrokenBinaryMessagesAreRefused) {
  using namespace std::string_literals;
  // Five bytes: the last bracket has only half of its UTF-16 unit.
  EXPECT_EQ(error_of("[\0"s "1\0]"s, MessageKind::binary), "message is not valid UTF-16LE (at byte 4)");
  // A high surrogate followed by a bracket instead of a low one; the offset counts the two bytes
  // of the mark.
  EXPECT_EQ(error_of("\xFF\xFE[\0\x00\xD8]\0"s, MessageKind::binary), "message is not valid UTF-16LE (at byte 4)");
  // A low surrogate with no high one before it.
  EXPECT_EQ(error_of("\0[\xDC\x00"s, MessageKind::binary), "message is not valid UTF-16BE (at byte 2)");
  // The second unit is 0x110000, one above the last Unicode character.
  EXPECT_EQ(error_of("\0\0\0[\0\x11\0\0"s, MessageKind::binary), "message is not valid UTF-32BE (at byte 4)");
  // The second unit is 0xD800: surrogates are not allowed in UTF-32 at all.
  EXPECT_EQ(error_of("[\0\0\0\0\xD8\0\0"s, MessageKind::binary), "message is not valid UTF-32LE (at byte 4)");
  // Six bytes: the second unit has two of its four.
  EXPECT_EQ(error_of("[\0\0\0]\0"s, MessageKind::binary), "message is not valid UTF-32LE (at byte 4)");
  EXPECT_EQ(error_of("[\"\xFF\"]", MessageKind::binary), "message is not valid UTF-8 (at byte 2)");
}

}  // namespace
}  // namespace lmc
