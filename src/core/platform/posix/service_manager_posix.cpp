// No service manager is driven from here: on Linux the Debian package's systemd unit runs the
// console mode, which ends on SIGTERM as a stopped service does.
#include "platform/service_manager.h"

namespace lmc::platform {

namespace {
constexpr std::uint32_t kNotSupported = 50;  // the code Windows gives for a request it does not support
const char* const kNoManager =
    "there is no Windows service control manager on this system; on Linux the lanternmoor-connector "
    "systemd unit runs the connector (systemctl start lanternmoor-connector)";
}  // namespace

bool service_manager_available() noexcept { return false; }

void run_as_service(std::string_view, ServiceBody) { throw ServiceError(kNoManager, kNotSupported); }
std::optional<ServiceInfo> query_service(std::string_view) { return std::nullopt; }
bool install_service(const ServiceDefinition&) { throw ServiceError(kNoManager, kNotSupported); }
bool stop_service(std::string_view, std::chrono::milliseconds) { throw ServiceError(kNoManager, kNotSupported); }
bool start_service(std::string_view, std::chrono::milliseconds) { throw ServiceError(kNoManager, kNotSupported); }
bool remove_service(std::string_view, std::chrono::milliseconds) { throw ServiceError(kNoManager, kNotSupported); }
void report_to_event_log(std::string_view, const std::string&) noexcept {}

}  // namespace lmc::platform
