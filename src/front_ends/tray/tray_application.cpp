#include "front_ends/tray/tray_application.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/log.h"
#include "cloud_link/connector.h"
#include "front_ends/tray/icon_image.h"
#include "local_state/config_manager.h"
#include "local_state/instance_status.h"
#include "platform/process.h"
#include "platform/system.h"

namespace lmc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCheckMark = "\xE2\x9C\x93";  // U+2713

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unexpected failure";
  }
}

}  // namespace

// One start of the connector. Its thread, its connector and its loop belong to it alone, so a
// start stopped before its thread ran never connects, and the end of an older thread never
// touches the flags or the loop of a newer one.
struct TrayApplication::ConnectorRun {
  std::uint64_t generation = 0;
  // All three under Shared::mutex.
  bool stop_requested = false;
  std::shared_ptr<LanternmoorConnector> connector;
  asio::io_context* loop = nullptr;  // while the thread runs it
};

// What the connector threads share with the tray; they hold it, so it outlives the tray.
struct TrayApplication::Shared {
  explicit Shared(TraySettings s) : settings(std::move(s)) {}

  const TraySettings settings;
  const ConfigManager config;
  std::atomic<bool> running{false};
  std::atomic<bool> connected{false};

  mutable std::mutex mutex;
  gui::TrayIcon* icon = nullptr;           // while the icon exists
  std::shared_ptr<ConnectorRun> current;   // the most recent start
  std::shared_ptr<LanternmoorConnector> last_connector;
  std::uint64_t generations = 0;
  int live_threads = 0;
  std::condition_variable threads_changed;

  // Under `mutex`.
  void refresh_icon_locked() {
    if (icon == nullptr) return;
    const bool up = connected;
    icon->set_image(create_icon_image(up));
    icon->set_title(std::string(APP_NAME) + " - " + (up ? "Connected" : "Disconnected"));
  }

  bool is_current(const std::shared_ptr<ConnectorRun>& run) const { return current == run; }
};

namespace {

using Shared = TrayApplication::Shared;
using ConnectorRun = TrayApplication::ConnectorRun;

// Both on the connector thread's loop, so `done` needs no guard.
struct MonitorClock {
  explicit MonitorClock(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool done = false;
};

// The icon follows the connection: the first look comes one interval after the start. Only
// the current start's monitor touches the tray's flag. Ends when its timer is cancelled.
asio::awaitable<void> monitor_connection(std::shared_ptr<Shared> shared, std::shared_ptr<ConnectorRun> run,
                                         std::shared_ptr<LanternmoorConnector> connector,
                                         std::shared_ptr<MonitorClock> clock) {
  for (;;) {
    if (clock->done) co_return;
    clock->timer.expires_after(shared->settings.monitor_interval);
    auto [ec] = co_await clock->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || clock->done) co_return;
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->is_current(run)) continue;
    const bool up = connector->connected();
    if (up != shared->connected) {
      shared->connected = up;
      shared->refresh_icon_locked();
    }
  }
}

// The monitor beside the connector's run; the monitor ends with the run, however it ends.
asio::awaitable<void> connector_task(std::shared_ptr<Shared> shared, std::shared_ptr<ConnectorRun> run,
                                     std::shared_ptr<LanternmoorConnector> connector) {
  auto ex = co_await asio::this_coro::executor;
  auto clock = std::make_shared<MonitorClock>(ex);
  asio::co_spawn(ex, monitor_connection(shared, run, connector, clock), asio::detached);
  std::exception_ptr failure;
  try {
    co_await connector->run();
  } catch (...) {
    failure = std::current_exception();
  }
  clock->done = true;
  clock->timer.cancel();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

TrayApplication::TrayApplication(TraySettings settings) : shared_(std::make_shared<Shared>(std::move(settings))) {}

TrayApplication::~TrayApplication() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->icon = nullptr;
}

bool TrayApplication::running() const { return shared_->running; }
bool TrayApplication::connected() const { return shared_->connected; }
bool TrayApplication::is_configured() const { return shared_->config.is_configured(); }

std::shared_ptr<LanternmoorConnector> TrayApplication::connector() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->last_connector;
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
  shared_->running = true;
  log_info("Starting connector...");
  auto run = std::make_shared<ConnectorRun>();
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    run->generation = ++shared_->generations;
    shared_->current = run;
    ++shared_->live_threads;
  }
  try {
    // A background thread: it does not keep the process alive.
    std::thread(&TrayApplication::_run_connector, shared_, run).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    --shared_->live_threads;
    shared_->threads_changed.notify_all();
    throw;
  }
}

void TrayApplication::_run_connector(std::shared_ptr<Shared> shared, std::shared_ptr<ConnectorRun> run) {
  try {
    _connector_thread_body(shared, run);
  } catch (const std::exception& e) {
    // Nothing may escape a thread; the tray keeps running.
    log_error("Connector error: {}", e.what());
  } catch (...) {
    log_error("Connector error: unexpected failure");
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  --shared->live_threads;
  shared->threads_changed.notify_all();
}

void TrayApplication::_connector_thread_body(const std::shared_ptr<Shared>& shared,
                                             const std::shared_ptr<ConnectorRun>& run) {
  const auto& config = shared->config;
  auto connector = std::make_shared<LanternmoorConnector>(text_of(config.get("server_url")),
                                                          text_of(config.get("connector_token")),
                                                          shared->settings.connector);
  auto loop = std::make_unique<asio::io_context>();
  // However this ends, Stop must not reach the loop once it is being closed.
  struct ForgetLoop {
    Shared& shared;
    ConnectorRun& run;
    void now() {
      std::lock_guard<std::mutex> lock(shared.mutex);
      run.loop = nullptr;
    }
    ~ForgetLoop() { now(); }
  } forget_loop{*shared, *run};
  bool stopped_before_start = false;
  std::shared_ptr<LanternmoorConnector> previous;  // let go of outside the lock
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    stopped_before_start = run->stop_requested;
    if (!stopped_before_start) {
      run->connector = connector;
      run->loop = loop.get();
      previous = std::exchange(shared->last_connector, connector);
    }
  }
  previous.reset();

  if (!stopped_before_start) {
    bool finished = false;
    std::exception_ptr failure;
    asio::co_spawn(*loop, connector_task(shared, run, connector), [&](std::exception_ptr e) {
      finished = true;
      failure = e;
    });
    loop->run();
    if (failure) {
      log_error("Connector error: {}", failure_text(failure));
    } else if (!finished) {
      log_error("Connector error: the event loop was stopped before the connector's run finished");
    }
  }

  forget_loop.now();
  // Closing the loop abandons what is still pending on it; the connector outlives it.
  loop.reset();
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->is_current(run)) {
      shared->connected = false;
      shared->refresh_icon_locked();
    }
  }
}

void TrayApplication::stop_connector() {
  if (!shared_->running) return;
  log_info("Stopping connector...");
  shared_->running = false;
  std::shared_ptr<LanternmoorConnector> connector;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->current) {
      shared_->current->stop_requested = true;
      connector = shared_->current->connector;
    }
  }
  if (connector) connector->stop();
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Under the lock: the thread cannot close its loop while the stop request is posted.
    if (shared_->current && shared_->current->loop != nullptr) shared_->current->loop->stop();
    shared_->connected = false;
    shared_->refresh_icon_locked();
  }
}

std::string TrayApplication::get_status_text() const {
  if (!is_configured()) return "Status: Not Configured";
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
  if (!std::filesystem::exists(program, ec)) return;
  platform::start_detached_process(program, {"--configure-gui"});
}

void TrayApplication::on_exit() {
  stop_connector();
  if (icon_) icon_->stop();
}

bool TrayApplication::wait_for_connector_threads(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->threads_changed.wait_for(lock, limit, [&] { return shared_->live_threads == 0; });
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
  if (!debug) hide_console_window();
  TrayApplication app(std::move(settings));
  app.run(true);
}

}  // namespace lmc
