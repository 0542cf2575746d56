#pragma once
// The user's log-on start entry. Each function throws std::runtime_error with a description
// when the store cannot be used.
#include <string>
#include <string_view>

namespace lmc::platform {

bool autostart_value_exists(std::string_view name);
void write_autostart_value(std::string_view name, const std::string& command_line);
// Returns false when no such value existed.
bool delete_autostart_value(std::string_view name);

}  // namespace lmc::platform
