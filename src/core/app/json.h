#pragma once
#include <nlohmann/json.hpp>

namespace lmc {
// Every JSON value of the system keeps its members in insertion order.
using Json = nlohmann::ordered_json;
}  // namespace lmc
