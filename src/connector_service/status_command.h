#pragma once
// The one-shot reports and switches: configuration and autostart state, autostart on and off.
#include <iosfwd>
#include <string>

#include "local_state/windows_service.h"

namespace lmc {

// Where the system has a service manager, a third line follows with what windows_service_line
// makes of the connector's service.
void print_status(std::ostream& out);
// "Windows service: ✓ Running (automatic, delayed start)", "Windows service: ✗ Not installed", ...
std::string windows_service_line(const ServiceLookup& lookup);
void enable_autostart_command(std::ostream& out);
void disable_autostart_command(std::ostream& out);

}  // namespace lmc
