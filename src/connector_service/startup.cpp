#include "connector_service/startup.h"

#include <ostream>

#include "app/constants.h"
#include "app/log.h"

namespace lmc {

bool TRAY_AVAILABLE = false;

namespace {

// The tray icon and its image are drawn by a widget toolkit that this build does not carry.
bool load_tray_facilities() { return false; }

bool linked_in() { return true; }

constexpr RequiredLibrary kRequired[] = {
    {"the WebSocket client (Boost.Beast)", "install the Boost 1.81 libraries (apt-get install libboost1.81-dev)",
     &linked_in},
    {"the ODBC driver manager (unixODBC)", "install unixODBC (apt-get install unixodbc)", &linked_in},
};

}  // namespace

std::span<const RequiredLibrary> required_libraries() { return kRequired; }

bool check_facilities(std::ostream& out, std::span<const RequiredLibrary> required) {
  TRAY_AVAILABLE = load_tray_facilities();
  if (!TRAY_AVAILABLE) {
    out << "Warning: the tray-icon and image-drawing facilities are not available. Tray mode disabled.\n";
  }
  for (const auto& lib : required) {
    if (!lib.available()) {
      out << "Error: " << lib.name << " is not available. To install it, " << lib.install_hint << ".\n";
      out.flush();
      return false;
    }
  }
  return true;
}

void prepare_data_dir_and_log() {
  ensure_app_data_dir();
  setup_logging(log_file());
}

}  // namespace lmc
