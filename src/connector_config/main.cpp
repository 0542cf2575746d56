// The configuration program: the connector's start-up checks, data directory and log, then
// the configuration window until the user closes it. Its arguments are not looked at.
#include <exception>
#include <iostream>
#include <string>

#include "connector_service/startup.h"
#include "front_ends/config_window/connector_config_app.h"
#include "front_ends/gui/gui_loader.h"
#include "platform/system.h"

namespace {
constexpr const char* kTitle = "Lanternmoor Connector";
}  // namespace

int main() {
  try {
    if (!lmc::check_facilities(std::cout)) return 1;
    lmc::prepare_data_dir_and_log();
    lmc::gui::Toolkit* toolkit = lmc::gui::loaded_toolkit();
    if (toolkit == nullptr) {
      // The window is this program's only job.
      const std::string text = "The configuration window cannot open: " + lmc::gui_unavailable_reason() + ".";
      std::cout << text << "\n";
      std::cout.flush();
      lmc::platform::show_startup_failure(kTitle, text);
      return 1;
    }
    lmc::run_config_window(*toolkit);
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << e.what() << "\n";
    lmc::platform::show_startup_failure(kTitle, std::string("Error: ") + e.what());
    return 1;
  }
}
