#pragma once
// The Windows service as the command line reaches it: running under the service manager, and
// installing and removing the service without the installer package.
#include <iosfwd>

namespace lmc {

// --run-service: the service's own command line. Pins the data directory to the system's
// machine-wide folder, opens the log there and runs the service until the manager stops it.
// Throws when the process was not started by the manager.
int run_service_mode();
// --install-service: creates the service for this program (or brings an existing one to its
// definition) and starts it. Throws with what the administrator must do when it cannot.
int install_service_command(std::ostream& out);
// --uninstall-service: stops the service and removes it; also succeeds when none is installed.
int uninstall_service_command(std::ostream& out);

}  // namespace lmc
