/*
 * Finds out at start what the program can use, then prepares its data directory and log.
 * check_facilities first tries the widget toolkit, whose absence only switches tray mode off, and
 * then walks the required libraries, where the first missing one ends the check with false. The
 * outcome for the toolkit stays in TRAY_AVAILABLE and gui_problem for later readers.
 */
#include "connector_service/startup.h"

#include <ostream>

#include "app/constants.h"
#include "app/log.h"

namespace lmc {

bool TRAY_AVAILABLE = false;

namespace {

// This text stands until load_tray_facilities runs, which either replaces it with the real reason
// or clears it.
std::string gui_problem = "the tray facilities have not been looked for";

// The icon and its image are drawn by the widget-toolkit module; it is loaded here, so a
// machine without the toolkit or without a display still runs everything else.
bool load_tray_facilities(std::ostream& out, const std::filesystem::path& module_file) {
  // Cleared first, so that a failed attempt does not leave a toolkit from an earlier call in
  // place.
  gui::set_loaded_toolkit(nullptr);
  const auto loaded = gui::load_toolkit(module_file);
  std::string why = loaded.problem;
  // The null test must come first, as display_reachable is called through the toolkit.
  bool usable = loaded.toolkit != nullptr && loaded.toolkit->display_reachable(why);
  if (!usable) {
    gui_problem = why;
    out << "Warning: the tray-icon and image-drawing facilities are not available (" << why
        << "). Tray mode disabled.";
    // The install hint is left out when the module loaded but the display was the problem, since
    // installing would not help there.
    if (loaded.toolkit == nullptr) out << " To install them: " << gui::TOOLKIT_INSTALL_HINT << ".";
    out << "\n";
    return false;
  }
  gui_problem.clear();
  gui::set_loaded_toolkit(loaded.toolkit);
  return true;
}

bool linked_in() { return true; }

constexpr RequiredLibrary kRequired[] = {
    {"the WebSocket client (Boost.Beast)", "install the Boost 1.81 libraries (apt-get install libboost1.81-dev)",
     &linked_in},
    {"the ODBC driver manager (unixODBC)", "install unixODBC (apt-get install unixodbc)", &linked_in},
};

}  // namespace

std::span<const RequiredLibrary> required_libraries() { return kRequired; }

const std::string& gui_unavailable_reason() { return gui_problem; }

bool check_facilities(std::ostream& out, std::span<const RequiredLibrary> required,
                      const std::filesystem::path& gui_module) {
  TRAY_AVAILABLE = load_tray_facilities(out, gui_module);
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
  // The directory comes first because the log file lies inside it.
  ensure_app_data_dir();
  setup_logging(log_file());
}

}  // namespace lmc
