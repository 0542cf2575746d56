// Tray mode's Start and Stop in bursts: each start's connector host on a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud_link/connector_host.h"
#include "front_ends/tray_mode_fixture.h"
#include "support/saved_configuration.h"

namespace lmc {
namespace {

using namespace std::chrono_literals;
using test::CountingServer;
using test::fast;
using test::TrayMode;
using test::wait_until;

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
