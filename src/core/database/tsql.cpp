/*
 * Builds quoted T-SQL text and examines the database names and host paths that go with it. The
 * quoting functions share one routine that doubles the closing character. Path splitting measures
 * the root first, so that trimming separators stops there. Name comparison reduces both names to a
 * folded form and compares the results. Nothing here keeps state, so the functions can be called
 * in any order.
 */
#include "database/tsql.h"

#include <cstdio>

#include "base/utf8.h"

namespace lmc::tsql {
namespace {

// Only the closing character needs doubling: a]b becomes [a]]b], while a "[" inside the name stays
// single.
std::string doubled(std::string_view text, char quote, char open, char close) {
  std::string out;
  out.reserve(text.size() + 2);
  out += open;
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  out += close;
  return out;
}

bool separator(char c) { return c == '\\' || c == '/'; }

// Length of the root at the path's start: "\\server\share\" , "C:\" or "C:", "\" ; 0 for none.
std::size_t root_length(std::string_view p) {
  // "\\srv\data\x" gives 11, the count up to and including the separator after the share.
  if (p.size() >= 2 && separator(p[0]) && separator(p[1])) {
    // A share: two separators, the server, a separator, the share, and its separator if any.
    std::size_t i = 2;
    while (i < p.size() && !separator(p[i])) ++i;
    if (i >= p.size()) return p.size();
    ++i;
    while (i < p.size() && !separator(p[i])) ++i;
    return i < p.size() ? i + 1 : p.size();
  }
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return p.size() >= 3 && separator(p[2]) ? 3 : 2;
  }
  return !p.empty() && separator(p[0]) ? 1 : 0;
}

// Simple lower-case mapping for the scripts a default collation folds most often.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0x80) return c;
  // U+00D7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  // Capitals are even in these ranges, so setting the low bit turns U+0100 into U+0101 and leaves
  // a small letter alone. In the ranges of the next test they are odd, so U+0139 becomes U+013A.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

std::string folded(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string out;
  auto p = reinterpret_cast<const unsigned char*>(name.data());
  const auto end = p + name.size();
  while (p < end) {
    char32_t cp = 0;
    const std::size_t n = utf8::decode(p, end, cp);
    if (n == 0) {  // not UTF-8: compared as it is
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    utf8::append(out, fold(cp));
    p += n;
  }
  return out;
}

}  // namespace

std::string bracket_quote(std::string_view name) { return doubled(name, ']', '[', ']'); }

std::string string_literal(std::string_view text) { return doubled(text, '\'', '\'', '\''); }

// Without the N prefix SQL Server converts the literal to a code page and loses the characters
// that page lacks.
std::string unicode_literal(std::string_view text) { return "N" + string_literal(text); }

std::string directory_part(std::string_view path) {
  const std::size_t last = path.find_last_of("\\/");
  if (last == std::string_view::npos) return {};
  const std::size_t root = root_length(path);
  // "C:\data\db.mdf" is cut to "C:\data", but "C:\db.mdf" to "C:\", because the trimming below may
  // not go into the root.
  std::size_t end = last + 1;
  while (end > root && separator(path[end - 1])) --end;
  return std::string(path.substr(0, std::max(end, std::min(root, last + 1))));
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string out(directory);
  out += '\\';
  out += name;
  return out;
}

bool same_database_name(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

std::optional<std::string> unsafe_in_file_name(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return "..";
  for (char c : name) {
    // Plain char may be signed; without the cast the bytes of a non-ASCII letter would be negative
    // and pass for control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "U+%04X", u);
      return std::string(code);
    }
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) return std::string(1, c);
  }
  return std::nullopt;
}

}  // namespace lmc::tsql
