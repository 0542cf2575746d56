#pragma once
// Tray mode: the icon in the notification area that shows whether the cloud connection is up,
// and its menu that starts and stops the connector, opens the configuration window and ends
// the program. Each start of the connector is a ConnectorHost, with a thread and an event loop
// of its own, so the tray's loop is never held up by the network or by the requests it
// carries; the icon follows the host's status as it is written.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/constants.h"
#include "cloud_link/connector_settings.h"
#include "front_ends/gui/toolkit.h"

namespace lmc {

class ConnectorHost;
class DatabaseOperations;

struct TraySettings {
  // The toolkit that draws the icon; null when the tray facilities are not available here.
  gui::Toolkit* toolkit = nullptr;
  // The single-instance lock; tests running side by side each take one of their own.
  std::string lock_name = std::string(MUTEX_NAME);
  // Where "Configure..." looks for the connector program; empty: beside the running program.
  std::filesystem::path program_dir;
  // Given to every connector the tray makes.
  ConnectorSettings connector;
  // Makes the database of each start; the program decides which.
  std::function<std::unique_ptr<DatabaseOperations>()> make_database;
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
  // Starts a connector in a new host and returns at once.
  void start_connector();
  // Asks the current host to stop; does not wait for it.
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
  // The host of the most recent start, or null.
  std::shared_ptr<ConnectorHost> host() const;
  // Blocks until every host this tray started has finished, at most `limit`.
  bool wait_for_connector_threads(std::chrono::milliseconds limit);

  // Defined beside the implementation.
  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<gui::TrayIcon> icon_;
};

// Tray mode from the single-instance checks to the end: refuses beside a running connector or
// when the lock is taken; hides the console window unless `debug`; runs the tray; releases the
// lock (and with it the PID file and the status record) however the tray ends.
void run_tray(bool debug = false, TraySettings settings = {});

}  // namespace lmc
