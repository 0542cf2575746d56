/*
 * Passes the loaded toolkit on to the tray or the configuration window; the tray is entered even
 * with a null toolkit, the window is not.
 */
#include "connector_service/gui_modes.h"

#include <iostream>
#include <memory>

#include "connector_service/startup.h"
#include "database/sqlserver_executor.h"
#include "front_ends/config_window/connector_config_app.h"
#include "front_ends/gui/gui_loader.h"
#include "front_ends/tray/tray_application.h"

namespace lmc {

void run_tray_mode(bool debug) {
  TraySettings settings;
  settings.toolkit = TRAY_AVAILABLE ? gui::loaded_toolkit() : nullptr;
  // A factory, so no executor exists until the tray code calls it.
  settings.make_database = [] { return std::make_unique<SQLServerExecutor>(); };
  run_tray(debug, std::move(settings));
}

void run_configuration_window() {
  gui::Toolkit* toolkit = gui::loaded_toolkit();
  if (toolkit == nullptr) {
    std::cout << "The configuration window is not available: " << gui_unavailable_reason() << ".\n";
    return;
  }
  run_config_window(*toolkit);
}

}  // namespace lmc
