/*
 * Appends a Json tree to a string as JSON text in plain ASCII, and carries values that JSON lacks
 * as binary nodes whose subtype tells their kind. One recursive walk hands strings and numbers to
 * their own writers, which append straight to the shared output. A value without a JSON form
 * throws WireError in the middle of the walk, and the text appended before it stays in the output.
 * Of the opaque kinds only big integers can be written, as bare digits.
 */
#include "cloud_link/wire_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "cloud_link/utf8.h"

namespace lmc {
namespace {

constexpr std::uint64_t subtype_of(OpaqueKind kind) { return static_cast<std::uint64_t>(kind); }

// For each ASCII byte: 0 when it is written as it is, else the letter of its short escape, or
// 'u' for a \u00XX escape.
constexpr std::array<char, 128> kEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  // JSON allows a raw DEL; escaping it keeps strings to printable ASCII.
  t[0x7F] = 'u';
  return t;
}();

// Verbatim output must still be a JSON integer.
bool well_formed_integer(std::string_view s) {
  // A lone minus leaves nothing here and is refused by the next check.
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                       kHex[unit & 0xF]};
  out.append(esc, sizeof esc);
}

// Bytes that need no escape are copied in runs: for ab"c the run ab is flushed at the quote, the
// escape is appended, and a new run starts at c.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto begin = p;
  const auto end = p + s.size();
  auto run = p;  // start of the bytes not yet copied
  // Copies up to the current p but leaves `run` alone, so the loop must move `run` past the
  // escaped character or it would be written twice.
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      const char e = kEscape[c];
      if (e == 0) {
        ++p;
        continue;
      }
      flush();
      if (e == 'u') {
        append_u_escape(out, c);
      } else {
        const char esc[2] = {'\\', e};
        out.append(esc, 2);
      }
      run = ++p;
      continue;
    }
    flush();
    char32_t cp;
    const std::size_t n = utf8::decode(p, end, cp);
    if (n == 0) {
      throw WireError("text is not valid UTF-8 (at byte " + std::to_string(p - begin) + ")");
    }
    if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      const auto v = static_cast<unsigned>(cp - 0x10000);
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
    run = p += n;
  }
  flush();
  out.push_back('"');
}

template <typename Int>
void write_integer(std::string& out, Int v) {
  // A 64-bit integer takes at most 20 characters, so the conversion cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The result always has a fraction or an exponent, so a whole number still reads as floating
// point: 1.0 stays 1.0, and 1e16 becomes 1e+16.
void write_double(std::string& out, double d) {
  if (std::isnan(d)) throw WireError("floating-point NaN has no JSON form");
  if (std::isinf(d)) throw WireError("floating-point infinity has no JSON form");

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX[X]
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  // Shortest round-trip form needs at most 17 digits for a double.
  char digits[20];
  int nd = 0;
  if (*p == '-') {
    // Taken from the text rather than by comparing with zero, so negative zero keeps its sign as
    // -0.0.
    out.push_back('-');
    ++p;
  }
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  ++p;
  // from_chars does not accept a plus sign, so the sign is read apart from the digits.
  const bool exp_negative = *p == '-';
  ++p;
  int exp = 0;
  std::from_chars(p, r.ptr, exp);
  if (exp_negative) exp = -exp;

  char buf[40];
  char* w = buf;
  if (exp >= -4 && exp <= 15) {
    if (exp >= 0) {
      // Digits 125 with exponent 1 give 12.5; digits 15 with exponent 3 are padded to 1500 and get
      // .0 after them.
      const int int_len = exp + 1;
      for (int i = 0; i < int_len; ++i) *w++ = i < nd ? digits[i] : '0';
      *w++ = '.';
      if (nd > int_len) {
        for (int i = int_len; i < nd; ++i) *w++ = digits[i];
      } else {
        *w++ = '0';
      }
    } else {
      *w++ = '0';
      *w++ = '.';
      // 2.5e-04 has digits 25 and exponent -4, so three zeros follow the point: 0.00025.
      for (int i = 0; i < -exp - 1; ++i) *w++ = '0';
      for (int i = 0; i < nd; ++i) *w++ = digits[i];
    }
  } else {
    *w++ = digits[0];
    if (nd > 1) {
      *w++ = '.';
      for (int i = 1; i < nd; ++i) *w++ = digits[i];
    }
    *w++ = 'e';
    *w++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in 1e-05.
    if (a < 10) *w++ = '0';
    w = std::to_chars(w, buf + sizeof buf, a).ptr;
  }
  out.append(buf, static_cast<std::size_t>(w - buf));
}

// Recursion goes as deep as the value is nested.
void write_value(std::string& out, const Json& v) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::null:
      out.append("null", 4);
      return;
    case T::boolean:
      if (*v.get_ptr<const Json::boolean_t*>()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case T::number_integer:
      write_integer(out, *v.get_ptr<const Json::number_integer_t*>());
      return;
    case T::number_unsigned:
      write_integer(out, *v.get_ptr<const Json::number_unsigned_t*>());
      return;
    case T::number_float:
      write_double(out, *v.get_ptr<const Json::number_float_t*>());
      return;
    case T::string:
      write_string(out, *v.get_ptr<const Json::string_t*>());
      return;
    case T::array: {
      const auto& a = *v.get_ptr<const Json::array_t*>();
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.append(", ", 2);
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      const auto& o = *v.get_ptr<const Json::object_t*>();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : o) {
        if (!first) out.append(", ", 2);
        first = false;
        // Keys get the same escaping and UTF-8 check as string values.
        write_string(out, key);
        out.append(": ", 2);
        write_value(out, value);
      }
      out.push_back('}');
      return;
    }
    case T::binary: {
      if (is_big_integer(v)) {
        const auto digits = big_integer_digits(v);
        // The digits go out unquoted, so any other character could change the structure of the
        // surrounding JSON.
        if (!well_formed_integer(digits)) throw WireError("big integer value is malformed");
        out.append(digits.data(), digits.size());
        return;
      }
      throw WireError(std::string(opaque_kind_name(v)) + " value has no JSON form");
    }
    case T::discarded:
      break;
  }
  throw WireError("discarded value has no JSON form");
}

}  // namespace

std::string encode_wire(const Json& value) {
  std::string out;
  out.reserve(256);
  encode_wire_into(out, value);
  return out;
}

void encode_wire_into(std::string& out, const Json& value) { write_value(out, value); }

// The payload is copied but not checked; a malformed big integer is only noticed when it is
// written.
Json make_opaque(OpaqueKind kind, std::string_view payload) {
  return Json::binary(std::vector<std::uint8_t>(payload.begin(), payload.end()), subtype_of(kind));
}

bool is_big_integer(const Json& value) {
  if (!value.is_binary()) return false;
  const auto& b = *value.get_ptr<const Json::binary_t*>();
  return b.has_subtype() && b.subtype() == subtype_of(OpaqueKind::big_integer);
}

// The view points into `value` and must not outlive it or a change to it.
std::string_view big_integer_digits(const Json& value) {
  if (!is_big_integer(value)) return {};
  const auto& b = *value.get_ptr<const Json::binary_t*>();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string_view opaque_kind_name(const Json& value) {
  if (value.is_binary()) {
    const auto& b = *value.get_ptr<const Json::binary_t*>();
    if (b.has_subtype()) {
      // A subtype outside the listed kinds falls through to the plain name below.
      switch (static_cast<OpaqueKind>(b.subtype())) {
        case OpaqueKind::big_integer: return "big integer";
        case OpaqueKind::decimal: return "fixed-point decimal";
        case OpaqueKind::date: return "date";
        case OpaqueKind::time: return "time";
        case OpaqueKind::date_time: return "date-time";
      }
    }
  }
  return "binary";
}

}  // namespace lmc
