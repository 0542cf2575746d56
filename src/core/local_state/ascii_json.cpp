/*
 * Writes a JSON value as indented text by walking it recursively, leaving scalars, member names
 * and empty containers to the wire encoder.
 */
#include "local_state/ascii_json.h"

#include "wire/encoder.h"

namespace lmc {
namespace {

void write_value(std::string& out, const Json& v, int indent, std::string_view line_end, int depth) {
  const bool is_object = v.is_object();
  // An empty object or array stays on one line, since the code below would break the line between
  // its brackets.
  if ((!is_object && !v.is_array()) || v.empty()) {
    encode_wire_into(out, v);  // texts, numbers and empty structures read as on the wire
    return;
  }
  auto new_line = [&](int level) {
    out += line_end;
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  out += is_object ? '{' : '[';
  bool first = true;
  // For an array, items() yields the index as the name, which is why the name is written only for
  // objects.
  for (const auto& [name, member] : v.items()) {
    if (!first) out += ',';
    first = false;
    new_line(depth + 1);
    if (is_object) {
      encode_wire_into(out, name);
      out += ": ";
    }
    write_value(out, member, indent, line_end, depth + 1);
  }
  new_line(depth);
  out += is_object ? '}' : ']';
}

}  // namespace

std::string ascii_json_indented(const Json& value, int indent, std::string_view line_end) {
  std::string out;
  // A negative indent would become a huge count in the cast to size_t, so it is taken as 0; line
  // ends are still written then.
  write_value(out, value, indent < 0 ? 0 : indent, line_end, 0);
  return out;
}

}  // namespace lmc
