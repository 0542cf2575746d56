#pragma once
// What the tray mode tests share: a data directory and lock of the test's own, settings that
// make a real connector host, and a server on loopback that counts the connections it holds.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "database/sqlserver_executor.h"
#include "front_ends/tray/tray_application.h"
#include "platform/machine_lock.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"

namespace lmc::test {

inline std::string unique_lock_name() {
  static std::atomic<int> counter{0};
  return "Global\\LmcTrayTest-" + std::to_string(platform::current_pid()) + "-" + std::to_string(counter++);
}

class TrayMode : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(platform::machine_lock_file(lock_name_), ec);
  }
  TraySettings settings() const {
    TraySettings s;
    s.lock_name = lock_name_;
    s.make_database = [] { return std::make_unique<SQLServerExecutor>(); };
    return s;
  }
  TempDataDir dir_;
  LogCapture log_;
  std::string lock_name_ = unique_lock_name();
};

// A server that counts the connections it holds open.
struct CountingServer {
  std::atomic<int> open{0};
  TestServer server{[this](ServerSession& s) -> boost::asio::awaitable<void> {
    ++open;
    for (;;) {
      auto next = s.receive();  // named: GCC 12 mishandles co_await temporaries
      const auto message = co_await std::move(next);
      if (!message) break;
    }
    --open;
  }};
};

inline TraySettings fast(TraySettings s) {
  s.connector.time_unit = std::chrono::milliseconds(1);  // back-off of a few milliseconds
  // These tests are about starts and stops, not keep-alive: a pong that a busy machine delays
  // past 10 ms must not end the connection under them.
  s.connector.ping_interval = 1000;
  s.connector.pong_timeout = 10000;
  // A stop lets the closing handshake finish; a loaded machine may take longer than 5 ms.
  s.connector.close_timeout = 5000;
  return s;
}

}  // namespace lmc::test
