/*
 * Decides whether a JSON value counts as set, by a switch over its stored type.
 */
#include "app/json_truth.h"

#include <cstdint>
#include <string>

namespace lmc {

bool is_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    // Negative zero compares equal to 0.0 and is false; NaN differs from 0.0 and is true.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    // For a string, the JSON value's own empty() gives false even for "", so the text itself is
    // asked.
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();  // empty() is for containers
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    case Json::value_t::binary: return !v.get_binary().empty();
    case Json::value_t::discarded: return false;
  }
  return false;
}

}  // namespace lmc
