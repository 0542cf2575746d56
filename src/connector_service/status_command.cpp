#include "connector_service/status_command.h"

#include <ostream>

#include "app/constants.h"
#include "cloud_link/site_policy.h"
#include "connector_service/output_marks.h"
#include "local_state/autostart.h"
#include "local_state/config_manager.h"

namespace lmc {

void print_status(std::ostream& out) {
  // Reads the file the way a start would, so a token this machine cannot decrypt shows as
  // not configured (with the load failure in the log).
  const ConfigManager cm;
  const bool configured = cm.is_configured();
  const bool autostart = is_autostart_enabled();
  out << "Configuration: ";
  if (configured) out << CHECK_MARK << " Configured\n";
  else out << CROSS_MARK << " Not configured\n";
  out << "Auto-start: ";
  if (autostart) out << CHECK_MARK << " Enabled\n";
  else out << CROSS_MARK << " Disabled\n";
  if (const auto service = look_up_connector_service()) out << windows_service_line(*service) << "\n";
  // Only where the site wrote a policy: without one the report stays as it always was.
  try {
    if (SitePolicy::load(policy_file()).applies())
      out << "Site policy: " << CHECK_MARK << " " << policy_file().string() << "\n";
  } catch (const PolicyError& e) {
    out << "Site policy: " << CROSS_MARK << " " << e.what() << " (the connector does not start)\n";
  }
}

std::string windows_service_line(const ServiceLookup& lookup) {
  std::string line = "Windows service: ";
  if (!lookup.error.empty()) return line.append(CROSS_MARK).append(" Cannot be queried (" + lookup.error + ")");
  if (!lookup.service) return line.append(CROSS_MARK).append(" Not installed");
  const bool running = lookup.service->state == platform::ServiceState::running;
  return line.append(running ? CHECK_MARK : CROSS_MARK).append(" " + service_summary(*lookup.service));
}

void enable_autostart_command(std::ostream& out) {
  out << (set_autostart(true) ? "Auto-start enabled successfully" : "Failed to enable auto-start") << "\n";
}

void disable_autostart_command(std::ostream& out) {
  out << (set_autostart(false) ? "Auto-start disabled successfully" : "Failed to disable auto-start") << "\n";
}

}  // namespace lmc
