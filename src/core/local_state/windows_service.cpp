#include "local_state/windows_service.h"

#include "app/constants.h"

namespace lmc {

std::optional<ServiceLookup> look_up_connector_service() {
  if (!platform::service_manager_available()) return std::nullopt;
  ServiceLookup lookup;
  try {
    lookup.service = platform::query_service(SERVICE_NAME);
  } catch (const std::exception& e) {
    lookup.error = e.what();
  }
  return lookup;
}

std::string service_state_phrase(platform::ServiceState state) {
  switch (state) {
    case platform::ServiceState::stopped: return "stopped";
    case platform::ServiceState::start_pending: return "starting";
    case platform::ServiceState::running: return "running";
    case platform::ServiceState::stop_pending: return "stopping";
  }
  return "unknown";
}

std::string start_type_phrase(platform::ServiceStartType type) {
  const std::string name(platform::service_start_type_name(type));
  return type == platform::ServiceStartType::disabled ? name : name + " start";
}

std::string service_summary(const platform::ServiceInfo& service) {
  std::string state = service_state_phrase(service.state);
  state[0] = static_cast<char>(state[0] - 'a' + 'A');
  return state + " (" + start_type_phrase(service.start_type) + ")";
}

bool service_is_up(const platform::ServiceInfo& service) {
  return service.state == platform::ServiceState::running || service.state == platform::ServiceState::start_pending;
}

}  // namespace lmc
