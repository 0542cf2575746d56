#pragma once
// The configuration window: the connector token and the server URL are entered, tested
// against the cloud service and saved; the autostart entry is switched; the connector's state
// is shown; and the connector is launched in tray mode. It keeps no state of its own: every
// action reads the configuration file and the instance status anew.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "front_ends/config_window/connection_test.h"
#include "front_ends/gui/toolkit.h"
#include "local_state/windows_service.h"

namespace lmc {

struct ConfigWindowSettings {
  // The token check behind "Test Connection"; empty: test_service_connection.
  ConnectionTest connection_test;
  // The running program's file, where the connector executable search starts; empty: this
  // process's own file.
  std::filesystem::path program_file;
  // How long the window pauses after a launch before it refreshes the status.
  std::chrono::milliseconds launch_pause{std::chrono::seconds(2)};
  // Asks about the connector's Windows service; empty: look_up_connector_service.
  std::function<std::optional<ServiceLookup>()> service_lookup;
};

// The window's line about the service: "Windows service: ✅ Running (automatic, delayed start)";
// empty where the system has no service manager.
std::string service_status_line(const std::optional<ServiceLookup>& lookup);

// "Lanternmoor Connector v{VERSION}".
std::string config_window_title();

class ConnectorConfigApp {
 public:
  // Wires the actions, sets the autostart box, fills the fields from the stored configuration
  // and shows the status.
  ConnectorConfigApp(gui::ConfigWindowView& root, gui::MessageBoxes& boxes, ConfigWindowSettings settings = {});
  ConnectorConfigApp(const ConnectorConfigApp&) = delete;
  ConnectorConfigApp& operator=(const ConnectorConfigApp&) = delete;

  void toggle_token_visibility();
  void toggle_autostart();
  void save_config();
  void test_connection();
  void update_status();
  void launch_connector();
  void load_config();
  // The connector program beside the running program ("LanternmoorConnectorTray", then
  // "LanternmoorConnector"), or the running program itself.
  std::filesystem::path get_connector_exe_path() const;

 private:
  std::filesystem::path program_file() const;
  // Where the connector's service is installed, says how it runs or how to start it, and
  // answers true: no tray is launched then.
  bool refer_to_service();

  gui::ConfigWindowView& root_;
  gui::MessageBoxes& boxes_;
  ConfigWindowSettings settings_;
};

// Opens the window and returns when the user has closed it.
void run_config_window(gui::Toolkit& toolkit, ConfigWindowSettings settings = {});

}  // namespace lmc
