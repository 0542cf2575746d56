#include "connector_service/service_runner.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/log.h"
#include "cloud_link/connector_host.h"
#include "cloud_link/metrics_server.h"
#include "cloud_link/telemetry.h"
#include "cloud_link/site_policy.h"
#include "connector_service/connector_run.h"
#include "local_state/instance_status.h"
#include "platform/machine_lock.h"

namespace lmc {

using platform::ServiceControl;
using platform::ServiceState;

// Counts the checkpoints of a pending state, as the manager expects them to grow.
// Reports come from the service's thread and, for the first STOP_PENDING, from the manager's
// handler thread, so a stop is acknowledged at once.
class ServiceStatusReporter {
 public:
  explicit ServiceStatusReporter(platform::ServiceSession& session) : session_(session) {}

  void pending(ServiceState state, std::chrono::milliseconds wait_hint) {
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = state;
    session_.report({state, ++checkpoint_, wait_hint, 0});
  }
  void settled(ServiceState state, std::uint32_t exit_code = 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = state;
    checkpoint_ = 0;
    session_.report({state, 0, std::chrono::milliseconds(0), exit_code});
  }
  // STOP_PENDING, but only out of RUNNING: a stop already under way keeps its own reports.
  void stopping(std::chrono::milliseconds wait_hint) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != ServiceState::running) return;
    state_ = ServiceState::stop_pending;
    session_.report({state_, ++checkpoint_, wait_hint, 0});
  }

 private:
  std::mutex mutex_;
  platform::ServiceSession& session_;
  ServiceState state_ = ServiceState::stopped;
  std::uint32_t checkpoint_ = 0;
};

namespace {

// One version of the configuration file: its bytes, which a save replaces whole. A time and
// a size would miss a second save within the clock's step (a second, where the C runtime's
// file times have no finer one) that happens to keep the size, as a new token of the same length
// does. Absent and unreadable files compare equal.
std::optional<std::string> content_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// While the service has no connection to run (no configuration yet, or another connector holds
// the lock), the site's monitoring still reaches its health endpoint, which says why: the
// connection's own server takes the address over once the connection starts.
class WaitingHealth {
 public:
  WaitingHealth(const MetricsPolicy& at, bool configured) {
    if (at.host.empty()) return;
    auto telemetry = std::make_shared<ConnectorTelemetry>(nullptr, nullptr, configured);
    try {
      server_.emplace(loop_.get_executor(), at.host, at.port, std::move(telemetry));
    } catch (const std::exception& e) {
      log_error("{}; the service runs without health and metrics until it connects", e.what());
      return;
    }
    log_info("Health and metrics on {}:{} (/healthz, /metrics) while the service waits", at.host, server_->port());
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~WaitingHealth() {
    if (!thread_.joinable()) return;
    // The server ends on its loop, which then runs out.
    boost::asio::post(loop_, [this] { server_.reset(); });
    thread_.join();
  }
  WaitingHealth(const WaitingHealth&) = delete;
  WaitingHealth& operator=(const WaitingHealth&) = delete;

 private:
  boost::asio::io_context loop_;
  std::optional<MetricsServer> server_;
  std::thread thread_;
};

std::string_view reason_of(ServiceControl control) {
  return control == ServiceControl::shutdown ? "the machine is shutting down" : "stop requested";
}

}  // namespace

ServiceRunner::ServiceRunner(Options options) : options_(std::move(options)) {}

void ServiceRunner::control(ServiceControl control) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!control_) control_ = control;
    if (reporter_ != nullptr) reporter_->stopping(options_.stop_wait_hint);
  }
  changed_.notify_all();
}

bool ServiceRunner::wait_for_control(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, limit, [this] { return control_.has_value(); });
}

platform::ServiceBody ServiceRunner::body() {
  return {[this](ServiceControl c) { control(c); }, [this](platform::ServiceSession& s) { run(s); }};
}

void ServiceRunner::run(platform::ServiceSession& session) {
  ServiceStatusReporter reporter(session);
  reporter.pending(ServiceState::start_pending, options_.start_wait_hint);
  log_info("Service starting (version {})", VERSION);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    reporter_ = &reporter;
  }
  std::uint32_t exit_code = 0;
  try {
    run_until_stopped(reporter);
    // Said before STOPPED: once the manager hears it, the process may end at any moment.
    log_info("Service stopped");
  } catch (const std::exception& e) {
    const std::string text = std::string("The service stopped after a failure: ") + e.what();
    log_error("{}", text);
    platform::report_to_event_log(SERVICE_NAME, text);
    exit_code = 1;
  }
  logger().flush();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    reporter_ = nullptr;
  }
  reporter.settled(ServiceState::stopped, exit_code);
}

void ServiceRunner::run_until_stopped(ServiceStatusReporter& reporter) {
  cleanup_stale_files();
  reporter.settled(ServiceState::running);
  log_info("Service running");

  bool locked = false;  // the machine lock is ours, or it could not be taken at all
  bool holds_lock = false;
  bool said_locked_out = false;
  bool said_unconfigured = false;
  std::optional<std::string> seen;
  bool looked = false;
  std::optional<ConfiguredLink> link;
  std::unique_ptr<ConnectorHost> host;
  // Read once, at the start: a file that cannot be used stops the service's start.
  const auto policy = options_.connector.policy ? options_.connector.policy : load_site_policy();
  std::optional<WaitingHealth> waiting_health;

  auto stop_host = [&](std::chrono::milliseconds limit) {
    if (!host) return;
    host->stop(RunningOperation::finish);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!host->wait(std::min(options_.checkpoint_every, limit))) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        log_warning("A database operation was still running {} ms after the stop: it is interrupted and its "
                    "transaction rolled back",
                    limit.count());
        host->interrupt();
        break;
      }
      reporter.pending(ServiceState::stop_pending, std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
    // What is left ends here: the statement is cancelled, the connections and their open
    // transactions close, and the link says goodbye within its close time-out.
    reporter.pending(ServiceState::stop_pending,
                     options_.connector.time_unit * (options_.connector.close_timeout + 1));
    host.reset();
  };

  while (true) {
    if (!locked) {
      const auto result = platform::acquire_machine_lock(options_.lock_name);
      if (result == platform::LockResult::held_elsewhere) {
        if (!said_locked_out) {
          log_warning("Another connector runs on this machine (tray or console mode): the service starts its "
                      "connection once that one has ended");
          said_locked_out = true;
        }
      } else {
        locked = true;
        holds_lock = result == platform::LockResult::acquired;
      }
    }
    if (locked) {
      auto now = content_of(config_file());
      if (!looked || now != seen) {
        looked = true;
        seen = std::move(now);
        auto fresh = configured_link();
        if (!fresh) {
          if (!said_unconfigured)
            log_warning("Connector not configured. Run with --configure first; the service connects once the "
                        "configuration is saved.");
          said_unconfigured = true;
          if (host) {
            log_info("The configuration was removed: the connection ends");
            stop_host(options_.stop_wait_hint);
          }
          link.reset();
        } else if (!host || !(*fresh == *link)) {
          if (host) {
            log_info("The configuration changed: connecting anew");
            stop_host(options_.stop_wait_hint);
          }
          said_unconfigured = false;
          link = std::move(fresh);
          log_info("Service connecting to {}", link->server_url);
          ConnectorSettings settings = options_.connector;
          settings.policy = policy;
          waiting_health.reset();
          host = make_connector_host(*link, std::move(settings));
          host->start();
        }
      }
    }
    // Without the lock the configuration has not been read: its file tells whether there is one.
    if (!host && !waiting_health)
      waiting_health.emplace(policy->metrics(), !locked && content_of(config_file()).has_value());
    if (wait_for_control(options_.look_again_every)) break;
  }
  waiting_health.reset();

  ServiceControl control;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    control = *control_;
  }
  log_info("Service stopping: {}", reason_of(control));
  reporter.pending(ServiceState::stop_pending, options_.stop_wait_hint);
  stop_host(options_.stop_wait_hint);
  if (holds_lock) platform::release_machine_lock();
}

}  // namespace lmc
