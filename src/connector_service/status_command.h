#pragma once
// The one-shot reports and switches: configuration and autostart state, autostart on and off.
#include <iosfwd>

namespace lmc {

void print_status(std::ostream& out);
void enable_autostart_command(std::ostream& out);
void disable_autostart_command(std::ostream& out);

}  // namespace lmc
