#pragma once
// The system's service manager: running this process as a service under it, and installing,
// removing and querying the connector's service. Windows: the service control manager.
// POSIX: no such manager is driven from here (the Debian package's systemd unit runs the console
// mode), so running answers that it cannot and a query finds no service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lmc::platform {

// Whether this system has the service manager driven here (Windows: true; POSIX: false).
bool service_manager_available() noexcept;

// The states the service reports to the manager, in the order a run goes through them.
enum class ServiceState { stopped, start_pending, running, stop_pending };
std::string_view service_state_name(ServiceState state);  // "STOPPED", "START_PENDING", ...

// One report to the manager. A pending state's checkpoint grows with every report, so the
// manager sees progress; `exit_code` other than 0 ends the run as failed (the service's own code).
struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  std::uint32_t checkpoint = 0;
  std::chrono::milliseconds wait_hint{0};
  std::uint32_t exit_code = 0;
};

// The controls that end a run: an administrator's stop and the machine's shutdown.
enum class ServiceControl { stop, shutdown };

// What the manager's thread runs once connected: `report` tells the manager of a status (from any
// thread); `on_control` is called on the manager's handler thread and must return quickly.
struct ServiceSession {
  std::function<void(const ServiceStatus&)> report;
};
struct ServiceBody {
  std::function<void(ServiceControl)> on_control;
  std::function<void(ServiceSession&)> run;  // returns once STOPPED has been reported
};

// Raised when the manager refuses a request; `code` is the system's error code.
class ServiceError : public std::runtime_error {
 public:
  ServiceError(const std::string& what, std::uint32_t code) : std::runtime_error(what), code_(code) {}
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

// Connects this process to the manager as the service `name` and runs `body` on the manager's
// service thread. Returns once the body has ended. Throws ServiceError when the process was not
// started by the manager (Windows: 1063) or when the manager cannot be reached.
void run_as_service(std::string_view name, ServiceBody body);

enum class ServiceStartType { automatic, automatic_delayed, manual, disabled };
std::string_view service_start_type_name(ServiceStartType type);  // "automatic, delayed", ...

// What the manager knows of an installed service.
struct ServiceInfo {
  ServiceState state = ServiceState::stopped;
  ServiceStartType start_type = ServiceStartType::manual;
  std::string account;       // "LocalSystem", "NT SERVICE\\name", ...
  std::string command_line;  // the program and its arguments, as the manager starts it
  std::uint32_t exit_code = 0;  // of the last run that ended
};

// nullopt when no such service is installed, or where the system has no such manager. Throws
// ServiceError when the manager cannot be asked.
std::optional<ServiceInfo> query_service(std::string_view name);

struct ServiceDefinition {
  std::string name;          // the key name: "LanternmoorConnector"
  std::string display_name;  // what the Services console shows
  std::string description;
  std::string command_line;  // the quoted program and its arguments
};
// Creates the service (LocalSystem, automatic with a delayed start, restarted after a failure),
// or brings an existing one to that definition. Answers whether it was created. Throws
// ServiceError (Windows: 5 when not run as an administrator).
bool install_service(const ServiceDefinition& definition);
// Asks a running service to stop and waits at most `limit` for it; answers whether it is stopped.
bool stop_service(std::string_view name, std::chrono::milliseconds limit);
// Starts an installed service, unless it runs already, and waits at most `limit` for RUNNING.
bool start_service(std::string_view name, std::chrono::milliseconds limit);
// Removes the service (after stopping it, as stop_service). Answers false when none was installed.
bool remove_service(std::string_view name, std::chrono::milliseconds stop_limit);

// Puts one error into the system's event log under `source` (Windows: the Application log), for a
// service whose own log cannot be written. Failures are ignored. POSIX: nothing.
void report_to_event_log(std::string_view source, const std::string& text) noexcept;

}  // namespace lmc::platform
