#include "wire/encoder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "base/utf8.h"
#include "wire/buffer.h"

namespace lmc {
namespace wire {
void require_wire_form(double v);
}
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
  t[0x7F] = 'u';
  return t;
}();

// Verbatim output must still be a JSON integer.
bool well_formed_integer(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

// Every writer below writes straight into the reply buffer: replies can be megabytes of small
// values, and a capacity check plus a store is all each piece should cost.
using Writer = WireBuffer;

template <std::size_t N>
void put_literal(Writer& out, const char (&lit)[N]) {
  out.append(lit, N - 1);
}

char* put_u_escape(char* w, unsigned unit) {
  w[0] = '\\';
  w[1] = 'u';
  w[2] = kHex[(unit >> 12) & 0xF];
  w[3] = kHex[(unit >> 8) & 0xF];
  w[4] = kHex[(unit >> 4) & 0xF];
  w[5] = kHex[unit & 0xF];
  return w + 6;
}

void write_string(Writer& out, std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto begin = p;
  const auto end = p + s.size();
  out.push_back('"');
  while (p < end) {
    auto q = p;
    while (q < end && *q < 0x80 && kEscape[*q] == 0) ++q;
    if (q != p) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
      p = q;
      if (p == end) break;
    }
    char* w = out.room(12);
    const unsigned char c = *p;
    if (c < 0x80) {
      const char e = kEscape[c];
      if (e == 'u') {
        w = put_u_escape(w, c);
      } else {
        *w++ = '\\';
        *w++ = e;
      }
      ++p;
    } else {
      char32_t cp;
      const std::size_t n = utf8::decode(p, end, cp);
      if (n == 0) throw WireError("text is not valid UTF-8 (at byte " + std::to_string(p - begin) + ")");
      if (cp < 0x10000) {
        w = put_u_escape(w, static_cast<unsigned>(cp));
      } else {
        const auto v = static_cast<unsigned>(cp - 0x10000);
        w = put_u_escape(w, 0xD800 + (v >> 10));
        w = put_u_escape(w, 0xDC00 + (v & 0x3FF));
      }
      p += n;
    }
    out.advance_to(w);
  }
  out.push_back('"');
}

template <typename Int>
void write_integer(Writer& out, Int v) {
  char* w = out.room(24);
  out.advance_to(std::to_chars(w, w + 24, v).ptr);
}

void write_double(Writer& out, double d) { out.advance_to(wire::write_double(out.room(wire::kMaxDoubleBytes), d)); }

void write_value(Writer& out, const Json& v) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::null:
      put_literal(out, "null");
      return;
    case T::boolean:
      if (*v.get_ptr<const Json::boolean_t*>()) {
        put_literal(out, "true");
      } else {
        put_literal(out, "false");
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
        if (!first) put_literal(out, ", ");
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
        if (!first) put_literal(out, ", ");
        first = false;
        write_string(out, key);
        put_literal(out, ": ");
        write_value(out, value);
      }
      out.push_back('}');
      return;
    }
    case T::binary: {
      if (is_big_integer(v)) {
        const auto digits = big_integer_digits(v);
        if (!well_formed_integer(digits)) throw WireError("big integer value is malformed");
        out.append(digits.data(), digits.size());
        return;
      }
      throw WireError("binary value has no JSON form");
    }
    case T::discarded:
      break;
  }
  throw WireError("discarded value has no JSON form");
}

// A guess at the encoded size, from a sample of each long array, so that a large result is
// written into one buffer instead of being copied at every doubling. It need not be exact; a
// sample that misleads only costs a regrowth, and the reservation is bounded.
constexpr std::size_t kMaxReserve = std::size_t{64} << 20;

std::size_t estimate_size(const Json& v, int depth = 0) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::string: return v.get_ptr<const Json::string_t*>()->size() + 2;
    case T::number_float: return 18;
    case T::number_integer:
    case T::number_unsigned: return 8;
    case T::array: {
      const auto& a = *v.get_ptr<const Json::array_t*>();
      if (depth > 8) return 2 + a.size() * 4;
      constexpr std::size_t kSample = 8;
      const std::size_t n = std::min(a.size(), kSample);
      std::size_t sample = 0;
      for (std::size_t i = 0; i < n; ++i) sample = std::min(sample + estimate_size(a[i], depth + 1) + 2, kMaxReserve);
      if (n == 0) return 2;
      if (sample > kMaxReserve / a.size() * n) return kMaxReserve;
      return 2 + sample * a.size() / n;
    }
    case T::object: {
      std::size_t total = 2;
      std::size_t i = 0;
      for (const auto& [key, value] : *v.get_ptr<const Json::object_t*>()) {
        if (++i > 64 || depth > 8) break;  // wide objects come from requests, not results
        total = std::min(total + key.size() + 6 + estimate_size(value, depth + 1), kMaxReserve);
      }
      return total;
    }
    default: return 5;
  }
}

}  // namespace

std::string encode_wire(const Json& value) {
  std::string out;
  encode_wire_into(out, value);
  return out;
}

void encode_wire_into(std::string& out, const Json& value) {
  WireBuffer buffer;
  encode_wire_into(buffer, value);
  out.append(buffer.data(), buffer.size());
}

void encode_wire_into(WireBuffer& out, const Json& value) {
  out.reserve(out.size() + std::min(estimate_size(value), kMaxReserve) + 64);
  write_value(out, value);
}

namespace wire {

void require_wire_form(double v) {
  if (std::isnan(v)) throw WireError("floating-point NaN has no JSON form");
  if (std::isinf(v)) throw WireError("floating-point infinity has no JSON form");
}

void put_text(WireBuffer& out, std::string_view utf8) { write_string(out, utf8); }

char* write_utf16_text_body(char* w, const char16_t* s, std::size_t n) {
  const char16_t* const end = s + n;
  for (const char16_t* p = s; p < end; ++p) {
    const char16_t c = *p;
    if (c < 0x80) {
      const char e = kEscape[c];
      if (e == 0) {
        *w++ = static_cast<char>(c);
      } else if (e == 'u') {
        w = put_u_escape(w, c);
      } else {
        *w++ = '\\';
        *w++ = e;
      }
    } else if (c >= 0xD800 && c <= 0xDBFF && p + 1 < end && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // A character above U+FFFF: its surrogate pair, as the encoder writes it from UTF-8.
      w = put_u_escape(w, c);
      w = put_u_escape(w, *++p);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      w = put_u_escape(w, 0xFFFD);  // an unpaired surrogate reads as U+FFFD, as in every text
    } else {
      w = put_u_escape(w, c);
    }
  }
  return w;
}

void put_utf16_text_body(WireBuffer& out, const char16_t* s, std::size_t n) {
  const char16_t* p = s;
  const char16_t* const end = s + n;
  while (p < end) {
    // A piece at a time, with room for its worst case; a surrogate pair is not split.
    std::size_t units = std::min<std::size_t>(static_cast<std::size_t>(end - p), 680);
    if (p + units < end && p[units - 1] >= 0xD800 && p[units - 1] <= 0xDBFF) ++units;
    out.advance_to(write_utf16_text_body(out.room(units * kMaxBytesPerUtf16Unit), p, units));
    p += units;
  }
}

char* write_integer(char* w, std::int64_t v) { return std::to_chars(w, w + kMaxIntegerBytes, v).ptr; }

char* write_double(char* w, double d) {
  require_wire_form(d);
  // The shortest digits that read back to the same double, plainly when the decimal exponent is
  // from -4 to 15 and in exponent form beyond: the wire form, except that a whole number has
  // no ".0" here.
  char* const start = w;
  w = fmt::format_to(w, FMT_COMPILE("{}"), d);
  for (const char* p = start; p < w; ++p) {
    if (*p == '.' || *p == 'e') return w;
  }
  *w++ = '.';
  *w++ = '0';
  return w;
}

void put_integer(WireBuffer& out, std::int64_t v) { lmc::write_integer(out, v); }

void put_double(WireBuffer& out, double v) { lmc::write_double(out, v); }

}  // namespace wire

Json make_opaque(OpaqueKind kind, std::string_view payload) {
  return Json::binary(std::vector<std::uint8_t>(payload.begin(), payload.end()), subtype_of(kind));
}

bool is_big_integer(const Json& value) {
  if (!value.is_binary()) return false;
  const auto& b = *value.get_ptr<const Json::binary_t*>();
  return b.has_subtype() && b.subtype() == subtype_of(OpaqueKind::big_integer);
}

std::string_view big_integer_digits(const Json& value) {
  if (!is_big_integer(value)) return {};
  const auto& b = *value.get_ptr<const Json::binary_t*>();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string display_text(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return encode_wire(v);
}

}  // namespace lmc
