// Tray mode's logic without an icon: the single-instance checks of run_tray, and the
// connector hosts of Start and Stop against a real WebSocket server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "cloud_link/connector_host.h"
#include "database/sqlserver_executor.h"
#include "support/websocket_test_server.h"
#include "front_ends/tray/tray_application.h"
#include "local_state/config_manager.h"
#include "local_state/instance_status.h"
#include "local_state/status_files.h"
#include "platform/machine_lock.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/saved_configuration.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::wait_until;

std::string unique_lock_name() {
  static std::atomic<int> counter{0};
  return "Global\\LmcTrayTest-" + std::to_string(platform::current_pid()) + "-" + std::to_string(counter++);
}

class TrayMode : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove(platform::machine_lock_file(lock_name_), ec);
  }
  TraySettings settings() const {
    TraySettings s;
    s.lock_name = lock_name_;
    s.make_database = [] { return std::make_unique<SQLServerExecutor>(); };
    return s;
  }
  test::TempDataDir dir_;
  test::LogCapture log_;
  std::string lock_name_ = unique_lock_name();
};

TEST_F(TrayMode, RefusesBesideALiveConnectorAndKeepsItsFiles) {
  write_pid_file();
  write_status_file("connected");
  run_tray(true, settings());
  EXPECT_TRUE(log_.contains("WARNING - Another connector instance is already running"));
  // Nothing of the running connector's was released.
  EXPECT_TRUE(fs::exists(status_paths().pid_file));
  EXPECT_TRUE(fs::exists(status_paths().status_file));
}

TEST_F(TrayMode, RefusesWhenTheLockIsTakenAndLeavesItTaken) {
  const InstanceLock held(lock_name_);
  ASSERT_TRUE(held.acquired());
  run_tray(true, settings());
  EXPECT_TRUE(log_.contains("WARNING - Could not acquire single-instance lock - another instance may be running"));
  EXPECT_FALSE(log_.contains("ERROR - Tray mode is not available: the tray-icon and image-drawing facilities are not installed"));
}

TEST_F(TrayMode, WithoutTheTrayFacilitiesReleasesTheLockAndShowsNothing) {
  run_tray(true, settings());  // no toolkit
  EXPECT_TRUE(log_.contains("ERROR - Tray mode is not available: the tray-icon and image-drawing facilities are not installed"));
  EXPECT_FALSE(log_.contains("INFO - Lanternmoor Connector v3.3.0 starting in tray mode..."));
  EXPECT_TRUE(InstanceLock(lock_name_).acquired()) << "the lock was released";
}

TEST_F(TrayMode, StartWithoutConfigurationIsRefusedAndStopWithoutStartDoesNothing) {
  TrayApplication app(settings());
  EXPECT_EQ(app.get_status_text(), "Status: Not Configured");
  app.stop_connector();
  app.start_connector();
  EXPECT_TRUE(log_.contains("WARNING - Cannot start - not configured"));
  EXPECT_FALSE(log_.contains("INFO - Stopping connector..."));
  EXPECT_FALSE(app.running());
  const auto menu = app.create_menu();
  ASSERT_EQ(menu.size(), 8u);
  EXPECT_FALSE(menu[2].enabled) << "Start";
  EXPECT_FALSE(menu[3].enabled) << "Stop";
}

// A server that counts the connections it holds open.
struct CountingServer {
  std::atomic<int> open{0};
  test::TestServer server{[this](test::ServerSession& s) -> boost::asio::awaitable<void> {
    ++open;
    for (;;) {
      auto next = s.receive();  // named: GCC 12 mishandles co_await temporaries
      const auto message = co_await std::move(next);
      if (!message) break;
    }
    --open;
  }};
};

TraySettings fast(TraySettings s) {
  s.connector.time_unit = 1ms;  // back-off of a few milliseconds
  // These tests are about starts and stops, not keep-alive: a pong that a busy machine delays
  // past 10 ms must not end the connection under them.
  s.connector.ping_interval = 1000;
  s.connector.pong_timeout = 10000;
  // A stop lets the closing handshake finish; a loaded machine may take longer than 5 ms.
  s.connector.close_timeout = 5000;
  return s;
}

TEST_F(TrayMode, StartConnectsStopDisconnectsAndTheMenuFollows) {
  CountingServer peer;
  test::save_configuration(peer.server.url(), "tray-token");
  TrayApplication app(fast(settings()));
  EXPECT_EQ(app.get_status_text(), "Status: Stopped");

  app.start_connector();
  app.start_connector();  // while running: nothing
  EXPECT_EQ(log_.count("INFO - Starting connector..."), 1u);
  EXPECT_TRUE(app.running());
  ASSERT_TRUE(wait_until([&] { return app.connected(); }));
  EXPECT_EQ(app.get_status_text(), "Status: Connected \xE2\x9C\x93");
  auto menu = app.create_menu();
  EXPECT_EQ(menu[0].text, "Status: Connected \xE2\x9C\x93");
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_FALSE(menu[2].enabled) << "Start while running";
  EXPECT_TRUE(menu[3].enabled) << "Stop while running";

  app.stop_connector();
  EXPECT_TRUE(log_.contains("INFO - Stopping connector..."));
  EXPECT_FALSE(app.connected());
  EXPECT_EQ(app.get_status_text(), "Status: Stopped");
  ASSERT_TRUE(app.wait_for_connector_threads(20s));
  EXPECT_TRUE(wait_until([&] { return peer.open == 0; }));
  // A normal stop is no error (attempts before it may fail under load: their time-outs are short).
  const auto lines = log_.lines();
  const auto stopping = std::find(lines.begin(), lines.end(), "INFO - Stopping connector...");
  for (auto l = stopping; l != lines.end(); ++l) EXPECT_FALSE(l->starts_with("ERROR")) << *l;
  EXPECT_EQ(read_status_file().value("status", ""), "stopped");
  menu = app.create_menu();
  EXPECT_TRUE(menu[2].enabled) << "Start after Stop";
  EXPECT_FALSE(menu[3].enabled) << "Stop after Stop";
}

// Each start is a host of its own: a start stopped before its thread ran never connects, and
// an old host's end never touches the newer start's flags or icon.
TEST_F(TrayMode, ConcurrencyBurstOfStartAndStopLeavesOnlyTheLastStartConnected) {
  CountingServer peer;
  test::save_configuration(peer.server.url(), "tray-token");
  TrayApplication app(fast(settings()));
  for (int i = 0; i < 40; ++i) {
    app.start_connector();
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
    app.stop_connector();
  }
  ASSERT_TRUE(app.wait_for_connector_threads(30s));
  EXPECT_TRUE(wait_until([&] { return peer.open == 0; })) << "a stopped start holds a connection";
  const int sessions_after_burst = peer.server.sessions();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer.server.sessions(), sessions_after_burst) << "a stopped start connected later";
  EXPECT_FALSE(app.connected());

  // Stops and a start in quick succession: the old threads end while the new one runs.
  for (int i = 0; i < 10; ++i) {
    app.start_connector();
    app.stop_connector();
  }
  app.start_connector();
  ASSERT_TRUE(wait_until([&] { return app.connected(); }));
  ASSERT_TRUE(wait_until([&] { return peer.open == 1; }));
  // Every older thread has ended by now or soon; the newest start stays connected through it.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app.connected());
  EXPECT_TRUE(app.running());
  EXPECT_EQ(peer.open, 1);
  ASSERT_NE(app.host(), nullptr);
  EXPECT_TRUE(app.host()->connected());

  app.stop_connector();
  ASSERT_TRUE(app.wait_for_connector_threads(30s));
  EXPECT_TRUE(wait_until([&] { return peer.open == 0; }));
}

}  // namespace
}  // namespace lmc
