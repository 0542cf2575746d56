#pragma once
#include "app/json.h"

namespace lmc {

// Whether a value counts as set, for a switch in a request or a member of the configuration:
// false for null, false, zero, and an empty text, array, object or binary value; true for any
// other.
bool is_truthy(const Json& v);

}  // namespace lmc
