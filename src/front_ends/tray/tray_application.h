#pragma once
// Tray mode: the icon in the notification area that shows whether the cloud connection is up,
// and its menu that starts and stops the connector, opens the configuration window and ends
// the program. The connector runs on a background thread with an event loop of its own, so
// the tray's loop is never held up by the network or by the requests it carries.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/constants.h"
#include "cloud_link/connector_settings.h"
#include "front_ends/gui/toolkit.h"

namespace lmc {

class ConfigManager;
class LanternmoorConnector;

struct TraySettings {
  // The toolkit that draws the icon; null when the tray facilities are not available here.
  gui::Toolkit* toolkit = nullptr;
  // The single-instance lock; tests running side by side each take one of their own.
  std::string lock_name = std::string(MUTEX_NAME);
  // How often the icon follows the connector's connection state.
  std::chrono::milliseconds monitor_interval{std::chrono::seconds(2)};
  // Where "Configure..." looks for the connector program; empty: beside the running program.
  std::filesystem::path program_dir;
  // Given to every connector the tray makes.
  ConnectorSettings connector;
};

class TrayApplication {
 public:
  // Reads the configuration file, once: a configuration saved later is seen at the next start
  // of tray mode.
  explicit TrayApplication(TraySettings settings = {});
  ~TrayApplication();
  TrayApplication(const TrayApplication&) = delete;
  TrayApplication& operator=(const TrayApplication&) = delete;

  // Makes the icon and runs the tray loop on this thread until Exit. With `auto_start` and a
  // complete configuration the connector starts as soon as the loop runs.
  void run(bool auto_start = true);

  // Sets the icon's image and title from `connected`, when the icon exists. Any thread.
  void update_icon();
  // Starts a connector on a new connector thread and returns at once.
  void start_connector();
  // Stops the current connector and asks its loop to stop; waits for neither.
  void stop_connector();
  std::string get_status_text() const;
  // The menu as it stands now; the toolkit asks for it each time it opens the menu.
  std::vector<gui::MenuEntry> create_menu();

  void on_start();
  void on_stop();
  void on_configure();
  void on_exit();

  bool running() const;
  bool connected() const;
  bool is_configured() const;
  // The connector of the most recent start that made one, or null.
  std::shared_ptr<LanternmoorConnector> connector() const;
  // Blocks until every connector thread this tray started has ended, at most `limit`.
  bool wait_for_connector_threads(std::chrono::milliseconds limit);

  // Defined beside the implementation; named here so its helpers can take them.
  struct Shared;
  struct ConnectorRun;

 private:
  static void _run_connector(std::shared_ptr<Shared> shared, std::shared_ptr<ConnectorRun> run);
  static void _connector_thread_body(const std::shared_ptr<Shared>& shared, const std::shared_ptr<ConnectorRun>& run);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<gui::TrayIcon> icon_;
};

// Tray mode from the single-instance checks to the end: refuses beside a running connector or
// when the lock is taken; hides the console window unless `debug`; runs the tray; releases the
// lock (and with it the PID file and the status record) however the tray ends.
void run_tray(bool debug = false, TraySettings settings = {});

}  // namespace lmc
