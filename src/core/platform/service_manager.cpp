// The names of service states and start types, the same on every system.
#include "platform/service_manager.h"

namespace lmc::platform {

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::stopped: return "STOPPED";
    case ServiceState::start_pending: return "START_PENDING";
    case ServiceState::running: return "RUNNING";
    case ServiceState::stop_pending: return "STOP_PENDING";
  }
  return "UNKNOWN";
}

std::string_view service_start_type_name(ServiceStartType type) {
  switch (type) {
    case ServiceStartType::automatic: return "automatic";
    case ServiceStartType::automatic_delayed: return "automatic, delayed";
    case ServiceStartType::manual: return "manual";
    case ServiceStartType::disabled: return "disabled";
  }
  return "unknown";
}

}  // namespace lmc::platform
