#pragma once
// What the connector program does before it looks at its command line: find the optional and
// the required facilities, then create the data directory and open the log.
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "front_ends/gui/gui_loader.h"

namespace lmc {

// True when the tray-icon and image-drawing facilities were found at start. Set once by
// check_facilities, before the command line is parsed; read by the bare start and tray mode.
extern bool TRAY_AVAILABLE;

// A library the program cannot run without, and what to tell the user when it is missing.
struct RequiredLibrary {
  std::string_view name;
  std::string_view install_hint;
  bool (*available)();
};

// The WebSocket client and the ODBC layer. Both are linked in today, so their checks cannot
// fail; a build that loads them at start puts its loader behind `available`.
std::span<const RequiredLibrary> required_libraries();

// Looks for the tray facilities (setting TRAY_AVAILABLE, with one note on `out` when they are
// missing), then for each required library. Gives false after printing one line that names
// the first missing library and how to install it; the program then ends with status 1.
// The tray facilities are the widget-toolkit module `gui_module` and a reachable display; when
// both are there, the toolkit is left loaded for tray mode and the configuration window.
bool check_facilities(std::ostream& out, std::span<const RequiredLibrary> required = required_libraries(),
                      const std::filesystem::path& gui_module = gui::default_module_file());

// Why the widget toolkit cannot be used here, as the start-up found; empty when it can.
const std::string& gui_unavailable_reason();

// Creates the data directory with its parents and opens the log there. Throws on failure.
void prepare_data_dir_and_log();

}  // namespace lmc
