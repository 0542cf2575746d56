#include "local_state/ascii_json.h"

#include <cstdint>
#include <cstdio>

namespace lmc {
namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; advances i. Returns U+FFFD for a malformed sequence
// (overlong forms, surrogates and values past U+10FFFF included) and skips one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

void write_value(std::string& out, const Json& v, int indent, std::string_view line_end, int depth) {
  const bool multi_line = indent >= 0;
  auto new_line = [&](int level) {
    out += line_end;
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [name, member] : v.items()) {
      if (!first) out += multi_line ? "," : ", ";
      first = false;
      if (multi_line) new_line(depth + 1);
      out += ascii_json_string(name);
      out += ": ";
      write_value(out, member, indent, line_end, depth + 1);
    }
    if (multi_line) new_line(depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += multi_line ? "," : ", ";
      first = false;
      if (multi_line) new_line(depth + 1);
      write_value(out, element, indent, line_end, depth + 1);
    }
    if (multi_line) new_line(depth);
    out += ']';
  } else if (v.is_string()) {
    out += ascii_json_string(v.get_ref<const std::string&>());
  } else {
    out += v.dump();  // numbers, booleans and null are ASCII already
  }
}

}  // namespace

std::string ascii_json_string(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::uint32_t cp = next_code_point(utf8, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
  return out;
}

std::string ascii_json_line(const Json& value) {
  std::string out;
  write_value(out, value, -1, {}, 0);
  return out;
}

std::string ascii_json_indented(const Json& value, int indent, std::string_view line_end) {
  std::string out;
  write_value(out, value, indent < 0 ? 0 : indent, line_end, 0);
  return out;
}

}  // namespace lmc
