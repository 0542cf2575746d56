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
#include "front_ends/tray_mode_fixture.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CountingServer;
using test::fast;
using test::TrayMode;
using test::wait_until;

// Judges run_tray by the log lines, files and lock it leaves behind, and TrayApplication by its
// flags, status text and menu. The settings used here carry no toolkit, so run_tray ends at an
// alive connector's files, at a taken lock or at the missing facilities, in that order of
// progress. The later tests build a TrayApplication directly and call its start and stop, with no
// lock taken by the test. The fixture gives every test a lock name of its own, so that tests do
// not refuse one another.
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
  // With these same settings a run that gets past the lock logs this error, as the next test
  // shows; its absence proves that run_tray gave up at the lock.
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
  // Stop comes first, with nothing running; the check below that no "Stopping" line was logged
  // covers this call.
  app.stop_connector();
  app.start_connector();
  EXPECT_TRUE(log_.contains("WARNING - Cannot start - not configured"));
  EXPECT_FALSE(log_.contains("INFO - Stopping connector..."));
  EXPECT_FALSE(app.running());
  const auto menu = app.create_menu();
  // The size is asserted, not just expected, because the lines below index into the menu.
  ASSERT_EQ(menu.size(), 8u);
  EXPECT_FALSE(menu[2].enabled) << "Start";
  EXPECT_FALSE(menu[3].enabled) << "Stop";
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
  // The start returns before its host has connected on its own thread, so running() can be checked
  // at once but connected() has to be polled.
  ASSERT_TRUE(wait_until([&] { return app.connected(); }));
  EXPECT_EQ(app.get_status_text(), "Status: Connected \xE2\x9C\x93");
  auto menu = app.create_menu();
  EXPECT_EQ(menu[0].text, "Status: Connected \xE2\x9C\x93");
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_FALSE(menu[2].enabled) << "Start while running";
  EXPECT_TRUE(menu[3].enabled) << "Stop while running";

  app.stop_connector();
  EXPECT_TRUE(log_.contains("INFO - Stopping connector..."));
  // Checked without a wait: the flag and the status text change with the stop itself, even if the
  // host's thread is still closing.
  EXPECT_FALSE(app.connected());
  EXPECT_EQ(app.get_status_text(), "Status: Stopped");
  // The thread must be over before the log and the status file are read below, or its last lines
  // and its final status could be missed.
  ASSERT_TRUE(app.wait_for_connector_threads(20s));
  EXPECT_TRUE(wait_until([&] { return peer.open == 0; }));
  // A normal stop is no error (attempts before it may fail under load: their time-outs are short).
  const auto lines = log_.lines();
  // If the line were missing, the search would give end() and the loop would check nothing; the
  // earlier check for the same line rules that out.
  const auto stopping = std::find(lines.begin(), lines.end(), "INFO - Stopping connector...");
  for (auto l = stopping; l != lines.end(); ++l) EXPECT_FALSE(l->starts_with("ERROR")) << *l;
  EXPECT_EQ(read_status_file().value("status", ""), "stopped");
  menu = app.create_menu();
  EXPECT_TRUE(menu[2].enabled) << "Start after Stop";
  EXPECT_FALSE(menu[3].enabled) << "Stop after Stop";
}

}  // namespace
}  // namespace lmc
