// The exact reply form: what the cloud service compares byte for byte.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "wire/decoder.h"
#include "wire/buffer.h"
#include "wire/encoder.h"

namespace lmc {
namespace {

struct FloatCase {
  double value;
  const char* wire;
};

TEST(WireEncode, FloatsTakeShortestDigitsInPlainOrExponentForm) {
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},                          // exponent -4: still plain
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},                          // exponent -5: mantissa form, two exponent digits
      {1e15, "1000000000000000.0"},                // exponent 15: still plain
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},                             // exponent 16
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.5e300, "1.5e+300"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {12345.0, "12345.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_wire(Json(c.value)), c.wire) << c.wire;
}

TEST(WireEncode, FloatsReadBackToTheSameBits) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 100000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string wire = encode_wire(Json(d));
    const Json back = parse_json(wire);
    ASSERT_TRUE(back.is_number_float()) << wire;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back.get<double>()), std::bit_cast<std::uint64_t>(d)) << wire;
    // The fewest digits (the standard library's shortest form), laid out by the exponent rule.
    char sci[40];
    const auto end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    const std::string_view s(sci, static_cast<std::size_t>(end - sci));
    const std::size_t e = s.find('e');
    const int exponent = std::stoi(std::string(s.substr(e + 1)));
    std::string digits;
    for (char c : s.substr(0, e)) {
      if (c >= '0' && c <= '9') digits += c;
    }
    std::string wire_digits;
    for (char c : wire.substr(0, wire.find('e'))) {
      if (c >= '0' && c <= '9' && !(wire_digits.empty() && c == '0')) wire_digits += c;
    }
    while (wire_digits.size() > digits.size() && wire_digits.back() == '0') wire_digits.pop_back();
    ASSERT_EQ(wire_digits, digits) << wire;
    ASSERT_EQ(wire.find('e') == std::string::npos, exponent >= -4 && exponent <= 15) << wire;
  }
}

TEST(WireEncode, IntegersKeepAllDigits) {
  EXPECT_EQ(encode_wire(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(encode_wire(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(encode_wire(Json(0)), "0");
  EXPECT_EQ(encode_wire(make_big_integer("-123456789012345678901234567890")), "-123456789012345678901234567890");
}

TEST(WireEncode, TextIsPureAsciiWithLowerCaseEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain / slash", R"("plain / slash")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"caf\xC3\xA9", R"("caf\u00e9")"},
      {"\xE2\x82\xAC\xEF\xBF\xBF", R"("\u20ac\uffff")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // above U+FFFF: surrogate pair
      {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
      {"", R"("")"},
  };
  for (const auto& [text, wire] : cases) EXPECT_EQ(encode_wire(Json(text)), wire) << wire;
}

TEST(WireEncode, StructuresUseExactSeparatorsAndKeepMemberOrder) {
  Json v = Json::object();
  v["z"] = Json::array({1, true, nullptr, Json::object(), Json::array()});
  v["a\xC3\xA9"] = Json::object({{"k", "v"}, {"b", false}});
  v["m"] = 2.5;
  EXPECT_EQ(encode_wire(v), R"({"z": [1, true, null, {}, []], "a\u00e9": {"k": "v", "b": false}, "m": 2.5})");
}

TEST(WireEncode, InvalidUtf8IsRefusedNotPassedOn) {
  const std::string bad[] = {
      "\x80",              // lone continuation byte
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong "/"
      "\xED\xA0\x80",      // UTF-8 encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",
      "ab\xE2\x82",        // truncated at the end
      "\xC3(",
  };
  for (const auto& b : bad) {
    EXPECT_THROW(encode_wire(Json("secret" + b)), WireError);
    Json key = Json::object();
    key["k" + b] = 1;
    EXPECT_THROW(encode_wire(key), WireError);
  }
  try {
    encode_wire(Json(std::string("secret\xFF")));
    FAIL();
  } catch (const WireError& e) {
    EXPECT_STREQ(e.what(), "text is not valid UTF-8 (at byte 6)");
  }
}

TEST(WireEncode, ValuesWithoutJsonFormAreRefusedByKind) {
  const std::pair<Json, std::string> cases[] = {
      {Json::binary({1, 2, 3}), "binary value has no JSON form"},
      {Json::binary({1, 2, 3}, 7), "binary value has no JSON form"},
      {make_big_integer("12a"), "big integer value is malformed"},
      {Json(std::nan("")), "floating-point NaN has no JSON form"},
      {Json(-HUGE_VAL), "floating-point infinity has no JSON form"},
  };
  for (const auto& [value, text] : cases) {
    // Nested deep in a result, as a column value would be.
    Json result = {{"success", true}, {"data", Json::array({Json::array({1, value})})}};
    try {
      encode_wire(result);
      ADD_FAILURE() << text;
    } catch (const WireError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

// Texts as the driver hands them over (UTF-16) are written straight into the reply; the bytes
// must be those the encoder writes for the same text in UTF-8.
TEST(WireEncode, Utf16TextsWriteWhatTheEncoderWritesForTheirUtf8) {
  const std::u16string every_class = u"\"\\/\b\f\n\r\t\x01\x1f\x7f plain \u00e9\u20ac\uffff\U0001F600";
  // Long enough for several pieces, with a surrogate pair across each piece boundary that a
  // writer in pieces could meet.
  std::u16string pieces;
  for (int i = 0; i < 3000; ++i) pieces += i % 679 == 0 ? u"\U0001F600" : u"a";
  const std::u16string cases[] = {u"", u"abc", every_class, pieces, std::u16string(5000, u'\n')};
  for (const auto& text : cases) {
    std::string utf8;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // UTF-16 to UTF-8 by hand, independent of the code under test.
      char32_t cp = text[i];
      if (cp >= 0xD800 && cp <= 0xDBFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
      if (cp < 0x80) {
        utf8 += static_cast<char>(cp);
      } else if (cp < 0x800) {
        utf8 += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      } else if (cp < 0x10000) {
        utf8 += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
      } else {
        utf8 += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      }
    }
    WireBuffer out;
    out.push_back('"');
    wire::put_utf16_text_body(out, text.data(), text.size());
    out.push_back('"');
    ASSERT_EQ(out.str(), encode_wire(Json(utf8))) << text.size();
  }
  EXPECT_EQ(encode_wire(Json("\xF0\x9F\x98\x80")), R"("\ud83d\ude00")");
  // Unpaired surrogates read as U+FFFD, as the conversion to UTF-8 makes them.
  const char16_t lone[] = {u'x', 0xD800, u'y', 0xDC00, 0xD83D};
  WireBuffer out;
  wire::put_utf16_text_body(out, lone, 5);
  EXPECT_EQ(out.str(), R"(x\ufffdy\ufffd\ufffd)");
}

}  // namespace
}  // namespace lmc
