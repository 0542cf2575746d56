#include "cloud_link/connector_host.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/constants.h"
#include "app/log.h"
#include "cloud_link/connector.h"
#include "cloud_link/metrics_server.h"
#include "cloud_link/site_policy.h"
#include "cloud_link/telemetry.h"

namespace lmc {

namespace asio = boost::asio;

namespace {

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unexpected failure";
  }
}

// The state listener, wrapped so the host follows the connection itself.
ConnectorSettings listened(ConnectorSettings settings, std::atomic<bool>& connected) {
  settings.on_status_written = [&connected, listener = std::move(settings.on_status_written)](std::string_view status) {
    connected = status == "connected";
    if (listener) listener(status);
  };
  return settings;
}

// The journal and the counters, when the site's policy asks for either; the connector's
// observer then.
std::shared_ptr<ConnectorTelemetry> telemetry_for(ConnectorSettings& settings, const DatabaseOperations* database,
                                                  bool configured) {
  if (!settings.policy) return nullptr;
  const AuditPolicy& audit = settings.policy->audit();
  if (!audit.enabled && settings.policy->metrics().host.empty()) return nullptr;
  auto journal = audit.enabled ? std::make_unique<AuditJournal>(app_data_dir() / "audit.log") : nullptr;
  auto telemetry = std::make_shared<ConnectorTelemetry>(std::move(journal), database, configured);
  settings.observer = telemetry;
  return telemetry;
}

}  // namespace

// Declared in the order they are made; the thread lets them go in reverse, itself.
struct ConnectorHost::Run {
  Run(std::string server_url, std::string connector_token, ConnectorSettings settings,
      std::unique_ptr<DatabaseOperations> db)
      : close_bound(settings.units(settings.close_timeout) + std::chrono::seconds(1)),
        database(std::move(db)) {
    if (settings.policy) metrics_at = settings.policy->metrics();
    telemetry = telemetry_for(settings, database.get(), !server_url.empty() && !connector_token.empty());
    loop.emplace();
    connector.emplace(std::move(server_url), std::move(connector_token), listened(std::move(settings), connected),
                      *database);
  }

  void body() noexcept;
  void listen_for_metrics();
  void let_go();

  const std::chrono::steady_clock::duration close_bound;
  std::atomic<bool> connected{false};

  std::unique_ptr<DatabaseOperations> database;
  MetricsPolicy metrics_at;
  std::shared_ptr<ConnectorTelemetry> telemetry;  // after the database it asks
  std::optional<asio::io_context> loop;
  std::optional<LanternmoorConnector> connector;
  std::optional<MetricsServer> metrics;  // on the loop, beside the connector
  unsigned short metrics_port = 0;       // set before the thread starts
  std::thread thread;

  // Guards the run's parts against being let go of while a stop reaches them; taken before
  // the state listener's own locks, so it is never taken while waiting for the end.
  std::mutex mutex;
  bool stop_requested = false;  // under mutex
  bool let_go_of = false;       // under mutex: the run's parts are gone or going
  std::atomic<bool> started{false};

  std::mutex end_mutex;
  std::condition_variable finished_changed;
  bool finished = false;  // under end_mutex
};

void ConnectorHost::Run::body() noexcept {
  try {
    std::exception_ptr failure;
    // The health and metrics server ends with the run, so the loop can run out.
    asio::co_spawn(*loop, connector->run(), [&](std::exception_ptr e) {
      failure = e;
      if (metrics) metrics->close();
    });
    // Runs until nothing is left on the loop: the closing handshake and the closing of the
    // database that a stop begins finish here, within their own bounds.
    loop->run();
    if (failure) log_error("Connector error: {}", failure_text(failure));
  } catch (const std::exception& e) {
    log_error("Connector error: {}", e.what());
  }
  let_go();
  std::lock_guard<std::mutex> lock(end_mutex);
  finished = true;
  finished_changed.notify_all();
}

// Before the thread starts, so the port is known once `start` returns. An address that cannot
// be bound is logged and the connector runs without health and metrics: the link to the cloud
// service is the connector's job, and the monitoring sees the endpoint missing.
void ConnectorHost::Run::listen_for_metrics() {
  if (metrics_at.host.empty() || !telemetry) return;
  try {
    metrics.emplace(loop->get_executor(), metrics_at.host, metrics_at.port, telemetry);
    metrics_port = metrics->port();
    log_info("Health and metrics on {}:{} (/healthz, /metrics)", metrics_at.host, metrics_port);
  } catch (const std::exception& e) {
    log_error("{}; the connector runs without health and metrics", e.what());
  }
}

void ConnectorHost::Run::let_go() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    let_go_of = true;
  }
  connected = false;
  metrics.reset();
  connector.reset();
  loop.reset();
  // Writes the journal's last lines before the database it asked goes.
  telemetry.reset();
  database.reset();
}

ConnectorHost::ConnectorHost(std::string server_url, std::string connector_token, ConnectorSettings settings,
                             std::unique_ptr<DatabaseOperations> database)
    : run_(std::make_unique<Run>(std::move(server_url), std::move(connector_token), std::move(settings),
                                 std::move(database))) {}

ConnectorHost::~ConnectorHost() {
  stop();
  if (!run_->started) return;
  // An operation that outlasts the stop is interrupted, so the thread can finish.
  if (!wait(run_->close_bound)) interrupt();
  run_->thread.join();
}

void ConnectorHost::interrupt() {
  std::lock_guard<std::mutex> lock(run_->mutex);
  if (run_->started && !run_->let_go_of) run_->database->close_all();
}

void ConnectorHost::start() {
  std::lock_guard<std::mutex> lock(run_->mutex);
  if (run_->started) return;
  run_->listen_for_metrics();
  run_->thread = std::thread([run = run_.get()] { run->body(); });
  run_->started = true;
}

void ConnectorHost::stop(RunningOperation running) {
  std::lock_guard<std::mutex> lock(run_->mutex);
  if (run_->stop_requested || run_->let_go_of) return;
  run_->stop_requested = true;
  // The connector hands the rest to its loop when it runs there; a run not begun yet sees the
  // stop and ends at once.
  run_->connector->stop(running);
}

bool ConnectorHost::wait(std::chrono::steady_clock::duration limit) {
  if (!run_->started) return true;
  std::unique_lock<std::mutex> lock(run_->end_mutex);
  return run_->finished_changed.wait_for(lock, limit, [&] { return run_->finished; });
}

bool ConnectorHost::connected() const { return run_->connected; }

unsigned short ConnectorHost::metrics_port() const {
  std::lock_guard<std::mutex> lock(run_->mutex);
  return run_->let_go_of ? 0 : run_->metrics_port;
}

}  // namespace lmc
