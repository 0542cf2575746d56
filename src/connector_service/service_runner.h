#pragma once
// The service's run between the service manager and the connector: the states it reports, the
// wait for a configuration and for the machine lock, and the stop that a control asks for. The
// manager's glue (platform::run_as_service) only carries reports and controls, so the whole
// sequence runs the same without it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "app/constants.h"
#include "cloud_link/connector_settings.h"
#include "platform/service_manager.h"

namespace lmc {

class ServiceStatusReporter;

class ServiceRunner {
 public:
  struct Options {
    std::string lock_name = std::string(MUTEX_NAME);
    std::chrono::milliseconds start_wait_hint{std::chrono::seconds(10)};
    // How long a database operation under way is awaited after a stop or shutdown; the manager
    // is told so, and then the operation is interrupted and its transaction rolled back.
    std::chrono::milliseconds stop_wait_hint{std::chrono::seconds(30)};
    // While stopping, the manager hears of progress this often.
    std::chrono::milliseconds checkpoint_every{std::chrono::seconds(1)};
    // How often the configuration file is looked at again: a first configuration, or a changed
    // server or token, starts the connection anew; and how often a lock held by a tray or
    // console connector is tried again.
    std::chrono::milliseconds look_again_every{std::chrono::seconds(5)};
    ConnectorSettings connector;
  };

  explicit ServiceRunner(Options options);
  ServiceRunner() : ServiceRunner(Options{}) {}

  // From the manager's handler thread: the run ends as Ctrl+C ends console mode. Returns at once.
  void control(platform::ServiceControl control);
  // On the service's thread: START_PENDING, then RUNNING (also while it waits for a configuration
  // or for the lock), then after a control STOP_PENDING with a growing checkpoint, and STOPPED.
  // A failure is logged, put in the event log, and reported as STOPPED with exit code 1, after
  // which the manager's recovery actions restart the service.
  void run(platform::ServiceSession& session);
  // Both, for platform::run_as_service.
  platform::ServiceBody body();

 private:
  // Waits until a control comes or `limit` passes; answers whether a control came.
  bool wait_for_control(std::chrono::milliseconds limit);
  void run_until_stopped(ServiceStatusReporter& reporter);

  Options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<platform::ServiceControl> control_;
  ServiceStatusReporter* reporter_ = nullptr;  // while run() reports
};

}  // namespace lmc
