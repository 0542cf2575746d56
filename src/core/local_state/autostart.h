#pragma once
// Start of the connector in tray mode at the user's log-on.
#include <optional>
#include <string>

namespace lmc {

// True when the start entry exists, whatever program it names; every failure gives false.
bool is_autostart_enabled() noexcept;
// Enabled: writes the entry `"PATH" --tray` for `program_path`, or for the running program
// when no path (or an empty one) is given. Disabled: removes the entry. False on any failure,
// which is logged.
bool set_autostart(bool enabled, std::optional<std::string> program_path = std::nullopt) noexcept;

}  // namespace lmc
