#pragma once
// What the one-shot reports and the configuration window tell of the connector's Windows
// service: installed or not, its state and start type, or why the service manager could not
// be asked. The phrases are shared so that --status, --check and the window say the same.
#include <optional>
#include <string>

#include "platform/service_manager.h"

namespace lmc {

struct ServiceLookup {
  std::optional<platform::ServiceInfo> service;  // nullopt: not installed (or not asked)
  std::string error;                             // not empty: the manager could not be asked
};

// Asks the system's service manager about the connector's service; nullopt where the system
// has no such manager.
std::optional<ServiceLookup> look_up_connector_service();

// "running", "stopped", "starting", "stopping".
std::string service_state_phrase(platform::ServiceState state);
// "automatic, delayed start", "manual start", "disabled".
std::string start_type_phrase(platform::ServiceStartType type);
// "Running (automatic, delayed start)".
std::string service_summary(const platform::ServiceInfo& service);
// Whether the service's process is up or coming up: a second connector beside it would only
// be refused the machine lock.
bool service_is_up(const platform::ServiceInfo& service);

}  // namespace lmc
