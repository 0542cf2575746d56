#include "front_ends/tray/tray_application.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <utility>

#include "app/log.h"
#include "cloud_link/connector_host.h"
#include "cloud_link/site_policy.h"
#include "database/database_operations.h"
#include "front_ends/tray/icon_image.h"
#include "local_state/config_manager.h"
#include "local_state/instance_status.h"
#include "platform/process.h"
#include "platform/system.h"

namespace lmc {

namespace {

constexpr std::string_view kCheckMark = "\xE2\x9C\x93";  // U+2713

// A string comes back without its JSON quotes, any other value as its JSON text: the number 8080
// gives "8080", and null gives the word "null" rather than an empty string.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

// What the tray and the state listeners of its hosts share.
struct TrayApplication::Shared {
  explicit Shared(TraySettings s) : settings(std::move(s)) {}

  // Whether the icon still follows one start's status; a stopped start's last words (its
  // "stopped", a late "disconnected") must not reach the icon of the start after it.
  struct Following {
    // Shared between one start's listener and `following`; clearing it silences that listener even
    // while its host is still closing.
    bool current = true;  // under Shared::mutex
  };

  const TraySettings settings;
  const ConfigManager config;
  // Tells that a start was asked for and not yet stopped, not that the link is up.
  std::atomic<bool> running{false};
  std::atomic<bool> connected{false};

  mutable std::mutex mutex;
  // Borrowed from icon_; while it is null, refresh_icon_locked does nothing.
  gui::TrayIcon* icon = nullptr;          // while the icon exists
  std::shared_ptr<ConnectorHost> current;  // the most recent start
  std::shared_ptr<Following> following;    // the current start's
  // Every start not known to have finished, the current one included.
  std::vector<std::shared_ptr<ConnectorHost>> hosts;

  // Under `mutex`.
  void refresh_icon_locked() {
    if (icon == nullptr) return;
    const bool up = connected;
    icon->set_image(create_icon_image(up));
    icon->set_title(std::string(APP_NAME) + " - " + (up ? "Connected" : "Disconnected"));
  }

  // Under `mutex`: the finished hosts, handed out to be let go of outside it.
  std::vector<std::shared_ptr<ConnectorHost>> take_finished_locked() {
    std::vector<std::shared_ptr<ConnectorHost>> finished;
    std::erase_if(hosts, [&](const std::shared_ptr<ConnectorHost>& h) {
      // A zero wait only asks whether the host has finished, so a busy host does not hold up the
      // lock. The current host stays listed even when it has finished.
      if (h == current || !h->wait(std::chrono::milliseconds(0))) return false;
      finished.push_back(h);
      return true;
    });
    return finished;
  }

  // The state listener of one start: the icon changes as the status is written.
  std::function<void(std::string_view)> follow(std::shared_ptr<Following> start) {
    // Holds a plain pointer to Shared, so a host must be done reporting before Shared is
    // destroyed; the destructor lets go of its hosts first for that reason.
    return [this, start = std::move(start), outer = settings.connector.on_status_written](std::string_view status) {
      // Called before the lock is taken, so the outer listener may call update_icon() or host()
      // without a deadlock; it also hears the statuses of stopped starts.
      if (outer) outer(status);
      std::lock_guard<std::mutex> lock(mutex);
      if (!start->current) return;
      // Any other word counts as down, and a second "disconnected" in a row changes nothing and
      // redraws nothing.
      const bool up = status == "connected";
      if (up == connected) return;
      connected = up;
      refresh_icon_locked();
    };
  }
};

TrayApplication::TrayApplication(TraySettings settings) : shared_(std::make_unique<Shared>(std::move(settings))) {}

TrayApplication::~TrayApplication() {
  std::vector<std::shared_ptr<ConnectorHost>> hosts;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->icon = nullptr;
    if (shared_->following) shared_->following->current = false;
    // A second reference to a host in the list; left set, it would keep that host alive past the
    // clear() below.
    shared_->current.reset();
    hosts.swap(shared_->hosts);
  }
  // Each host stops and finishes as it goes; outside the lock, which their listeners take.
  hosts.clear();
}

bool TrayApplication::running() const { return shared_->running; }
bool TrayApplication::connected() const { return shared_->connected; }
bool TrayApplication::is_configured() const { return shared_->config.is_configured(); }

std::shared_ptr<ConnectorHost> TrayApplication::host() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->current;
}

void TrayApplication::update_icon() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->refresh_icon_locked();
}

void TrayApplication::run(bool auto_start) {
  gui::Toolkit* toolkit = shared_->settings.toolkit;
  if (toolkit == nullptr) {
    log_error("Tray mode is not available: the tray-icon and image-drawing facilities are not installed");
    return;
  }
  log_info("{} v{} starting in tray mode...", APP_NAME, VERSION);
  icon_ = toolkit->make_tray_icon(std::string(APP_NAME), create_icon_image(false), std::string(APP_NAME));
  icon_->set_menu([this] { return create_menu(); });
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->icon = icon_.get();
  }
  // However the loop ends, no thread may reach the icon once it is gone.
  struct Forget {
    TrayApplication& app;
    ~Forget() {
      {
        // A listener that is redrawing holds this mutex, so the icon is destroyed only after the
        // redraw is over and later ones find null.
        std::lock_guard<std::mutex> lock(app.shared_->mutex);
        app.shared_->icon = nullptr;
      }
      app.icon_.reset();
    }
  } forget{*this};

  if (auto_start && is_configured()) {
    icon_->run([this] {
      icon_->set_visible(true);
      start_connector();
    });
  } else {
    icon_->set_visible(true);
    icon_->run({});
  }
}

void TrayApplication::start_connector() {
  if (shared_->running) return;
  if (!is_configured()) {
    log_warning("Cannot start - not configured");
    return;
  }
  if (!shared_->settings.make_database) {
    log_error("Cannot start - no database facility");
    return;
  }
  shared_->running = true;
  log_info("Starting connector...");
  auto following = std::make_shared<Shared::Following>();
  // A copy for each start: writing the new listener into the shared settings would make every
  // further start wrap the listener of the one before.
  ConnectorSettings settings = shared_->settings.connector;
  settings.on_status_written = shared_->follow(following);
  const auto& config = shared_->config;
  auto host = std::make_shared<ConnectorHost>(text_of(config.get("server_url")), text_of(config.get("connector_token")),
                                              std::move(settings), shared_->settings.make_database());
  // Declared outside the block below, so that the finished hosts are released after the mutex is
  // free again.
  std::vector<std::shared_ptr<ConnectorHost>> finished;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    finished = shared_->take_finished_locked();
    shared_->current = host;
    shared_->following = following;
    shared_->hosts.push_back(host);
  }
  // Started last and without the lock: a status written at once finds the host registered, and its
  // listener can take the mutex.
  host->start();
}

void TrayApplication::stop_connector() {
  if (!shared_->running) return;
  log_info("Stopping connector...");
  shared_->running = false;
  std::shared_ptr<ConnectorHost> host;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Cleared in the same locked step that resets the icon, so a status already on its way either
    // lands before the reset or is dropped.
    if (shared_->following) shared_->following->current = false;
    host = shared_->current;
    shared_->connected = false;
    shared_->refresh_icon_locked();
  }
  if (host) host->stop();
}

std::string TrayApplication::get_status_text() const {
  if (!is_configured()) return "Status: Not Configured";
  // A host that runs but has not connected, or has lost its link, falls through to
  // "Connecting...".
  if (shared_->connected) return "Status: Connected " + std::string(kCheckMark);
  if (shared_->running) return "Status: Connecting...";
  return "Status: Stopped";
}

std::vector<gui::MenuEntry> TrayApplication::create_menu() {
  using Entry = gui::MenuEntry;
  const Entry separator{Entry::Kind::separator, {}, true, {}};
  // The actions themselves let failures out; the tray logs them and keeps running.
  auto guarded = [](std::string name, std::function<void()> action) {
    return [name = std::move(name), action = std::move(action)] {
      try {
        action();
      } catch (const std::exception& e) {
        log_error("{} failed: {}", name, e.what());
      }
    };
  };
  std::vector<Entry> menu;
  menu.push_back({Entry::Kind::item, get_status_text(), false, {}});
  menu.push_back(separator);
  // The enabled state is fixed when the menu is built; start_connector and stop_connector check
  // `running` again, so a choice from an outdated menu does nothing.
  menu.push_back({Entry::Kind::item, "Start", !running() && is_configured(), guarded("Start", [this] { on_start(); })});
  menu.push_back({Entry::Kind::item, "Stop", running(), guarded("Stop", [this] { on_stop(); })});
  menu.push_back(separator);
  menu.push_back({Entry::Kind::item, "Configure...", true, guarded("Configure...", [this] { on_configure(); })});
  menu.push_back(separator);
  menu.push_back({Entry::Kind::item, "Exit", true, guarded("Exit", [this] { on_exit(); })});
  return menu;
}

void TrayApplication::on_start() { start_connector(); }
void TrayApplication::on_stop() { stop_connector(); }

void TrayApplication::on_configure() {
  std::filesystem::path dir = shared_->settings.program_dir;
  if (dir.empty()) dir = platform::current_executable_path().parent_path();
  const auto program = dir / platform::executable_file_name("LanternmoorConnector");
  std::error_code ec;
  // With the error code given, exists() does not throw: a path that cannot be examined counts as
  // absent.
  if (!std::filesystem::exists(program, ec)) return;
  platform::start_detached_process(program, {"--configure-gui"});
}

void TrayApplication::on_exit() {
  stop_connector();
  // The closing handshake finishes before the tray's loop ends, within its own bound.
  const ConnectorSettings& c = shared_->settings.connector;
  wait_for_connector_threads(c.units(c.close_timeout) + std::chrono::seconds(1));
  if (icon_) icon_->stop();
}

bool TrayApplication::wait_for_connector_threads(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<ConnectorHost>> hosts;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    hosts = shared_->hosts;
  }
  bool all = true;
  for (const auto& h : hosts) {
    // The limit covers all hosts together: with 6 seconds and a first host that takes 4, the
    // second gets 2. Past the deadline the wait is zero, which still asks each host.
    const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {});
    // wait() stands on the left so that it is called even after an earlier host ran out of time.
    all = h->wait(left) && all;
  }
  return all;
}

void run_tray(bool debug, TraySettings settings) {
  if (is_connector_running()) {
    log_warning("Another connector instance is already running");
    return;
  }
  // The lock goes however the tray ends, by Exit or by a failure.
  const InstanceLock lock(settings.lock_name);
  if (!lock.acquired()) {
    log_warning("Could not acquire single-instance lock - another instance may be running");
    return;
  }
  try {
    if (!settings.connector.policy) settings.connector.policy = load_site_policy();
  } catch (const PolicyError& e) {
    // The tray has no window to say it in yet: its output, the log and, where those lead
    // nowhere, a message box.
    log_error("{}", e.what());
    std::cerr << "Error: " << e.what() << "\n";
    platform::show_startup_failure(std::string(APP_NAME), e.what());
    return;
  }
  if (!debug) hide_console_window();
  TrayApplication app(std::move(settings));
  app.run(true);
}

}  // namespace lmc
