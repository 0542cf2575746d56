/*
 * Runs the connector as a Windows service and installs or removes that service from the command
 * line. The commands share one pattern: they call the platform's service functions, turn a
 * ServiceError into a message an administrator can act on, and let it leave as an exception. A
 * normal return gives status 0. Installing registers this same executable with the option for
 * service mode, which is how run_service_mode is later reached.
 */
#include "connector_service/service_commands.h"

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>

#include "app/constants.h"
#include "app/log.h"
#include "connector_service/service_runner.h"
#include "connector_service/startup.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace lmc {

namespace {

using namespace std::chrono_literals;

// The Win32 code ERROR_ACCESS_DENIED, compared with the code a ServiceError carries.
constexpr std::uint32_t kAccessDenied = 5;
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 60s;
constexpr const char* kDescription =
    "Keeps the link to the Lanternmoor cloud service and runs the database commands it sends.";

// The manager's refusal in the administrator's terms.
[[noreturn]] void explain(const platform::ServiceError& e, const std::string& doing) {
  // Both paths throw, and the callers depend on it: after a failed removal, control would
  // otherwise run on to the message that the service was removed.
  if (e.code() == kAccessDenied)
    throw std::runtime_error(doing + " needs an administrator: run this from an elevated command prompt "
                             "(Run as administrator).");
  throw std::runtime_error(doing + " failed: " + e.what());
}

std::string log_hint() {
  return "see " + log_file().string() + " and the Application event log (source " + std::string(SERVICE_NAME) + ")";
}

}  // namespace

int run_service_mode() {
  // Where no such manager exists, this throws with what runs the connector there instead.
  if (!platform::service_manager_available()) platform::run_as_service(SERVICE_NAME, {});
  // Must precede the next step, so that the data directory and log are prepared in the system's
  // folder and not in one named by this process's environment.
  use_system_data_folder();
  try {
    prepare_data_dir_and_log();
  } catch (const std::exception& e) {
    // Without its log a service has nowhere else to say why it could not start.
    platform::report_to_event_log(SERVICE_NAME, "The service cannot open its log in " + app_data_dir().string() +
                                                    ": " + e.what());
    throw;
  }
  ServiceRunner runner;
  try {
    platform::run_as_service(SERVICE_NAME, runner.body());
  } catch (const platform::ServiceError& e) {
    // Logged as well as thrown, because a service has no console on which its error could be read.
    log_error("{}", e.what());
    throw std::runtime_error(e.what());
  }
  return 0;
}

int install_service_command(std::ostream& out) {
  const std::string program = platform::current_executable_path().string();
  // An empty path would otherwise be registered as the command "" --run-service, which can start
  // nothing.
  if (program.empty()) throw std::runtime_error("the path of the running program cannot be determined");
  // The quotes keep a path with spaces in one piece: "C:\Program Files\App\app.exe" --run-service
  // would otherwise be ambiguous after "C:\Program".
  const platform::ServiceDefinition definition{std::string(SERVICE_NAME), std::string(SERVICE_DISPLAY_NAME),
                                               kDescription, "\"" + program + "\" --run-service"};
  bool created = false;
  bool running = false;
  try {
    created = platform::install_service(definition);
    out << "Service " << SERVICE_NAME << (created ? " installed" : " updated") << ": " << definition.command_line
        << " (LocalSystem, automatic delayed start, restarted after a failure)\n";
    running = platform::start_service(SERVICE_NAME, kStartLimit);
  } catch (const platform::ServiceError& e) {
    explain(e, "Installing the service");
  }
  log_info("Service {} {} by --install-service", SERVICE_NAME, created ? "installed" : "updated");
  // Nothing is rolled back here: the service stays registered, and the exception makes the command
  // fail.
  if (!running) throw std::runtime_error("the service was installed but did not start; " + log_hint());
  out << "Service " << SERVICE_NAME << " started.\n";
  return 0;
}

int uninstall_service_command(std::ostream& out) {
  try {
    // False means there was no such service. That counts as success, so repeating the command does
    // no harm.
    if (!platform::remove_service(SERVICE_NAME, kStopLimit)) {
      out << "Service " << SERVICE_NAME << " is not installed: nothing to remove.\n";
      return 0;
    }
  } catch (const platform::ServiceError& e) {
    explain(e, "Removing the service");
  }
  log_info("Service {} removed by --uninstall-service", SERVICE_NAME);
  out << "Service " << SERVICE_NAME << " stopped and removed.\n";
  return 0;
}

}  // namespace lmc
