// The configuration program: the connector's start-up checks, data directory and log, then
// the configuration window until the user closes it. Its arguments are not looked at.
#include <exception>
#include <iostream>

#include "connector_service/startup.h"
#include "front_ends/config_window/connector_config_app.h"
#include "front_ends/gui/gui_loader.h"

int main() {
  try {
    if (!lmc::check_facilities(std::cout)) return 1;
    lmc::prepare_data_dir_and_log();
    lmc::gui::Toolkit* toolkit = lmc::gui::loaded_toolkit();
    if (toolkit == nullptr) {
      // The window is this program's only job.
      std::cout << "The configuration window cannot open: " << lmc::gui_unavailable_reason() << ".\n";
      return 1;
    }
    lmc::run_config_window(*toolkit);
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
