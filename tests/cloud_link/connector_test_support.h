#pragma once
// What the connector tests share: a recording stand-in for the SQL Server database, settings
// scaled to milliseconds, a loop thread that runs a connector, and the service's side of it.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "cloud_link/connector.h"
#include "local_state/status_files.h"
#include "support/log_capture.h"
#include "support/recording_database.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"

namespace lmc::test {

// The connector tests' database answers {"success": true, "echo": <query>}.
inline constexpr RecordingDatabase::Echo kEchoQuery = RecordingDatabase::Echo::query;

// One millisecond per unit; keep-alive and the sweep far out unless a test brings them in.
inline ConnectorSettings fast_settings() {
  ConnectorSettings s;
  s.time_unit = std::chrono::milliseconds(1);
  s.ping_interval = 60'000;
  s.pong_timeout = 60'000;
  s.close_timeout = 5'000;
  s.open_timeout = 10'000;
  s.cleanup_interval = 600'000;
  return s;
}

// Runs connector.run() on a loop thread of its own; cancels it and tears the loop down at the
// end, once the run has ended.
class ConnectorRunner {
 public:
  explicit ConnectorRunner(LanternmoorConnector& connector) {
    boost::asio::co_spawn(loop_, connector.run(),
                          boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr e) {
                            escaped_ = e;
                            done_ = true;
                          }));
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~ConnectorRunner() {
    cancel();
    if (!wait_done()) ADD_FAILURE() << "run did not end when cancelled";
    loop_.stop();
    thread_.join();
    // A cancelled or stopped run ends quietly; anything else escaping is a fault.
    if (escaped_) {
      try {
        std::rethrow_exception(escaped_);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "run ended with: " << e.what();
      }
    }
  }
  void cancel() {
    boost::asio::post(loop_, [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
  }
  bool done() const { return done_; }
  bool wait_done(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done_;
  }
  std::thread::id loop_thread() const { return thread_.get_id(); }

 private:
  boost::asio::cancellation_signal cancel_;  // outlives the loop's frames that hold its slot
  boost::asio::io_context loop_;
  std::atomic<bool> done_{false};
  std::exception_ptr escaped_;  // written on the loop thread before done_
  std::thread thread_;
};

// The status the connector last wrote to its status file, or "" when there is none yet.
inline std::string status_on_disk() {
  try {
    return Json::parse(read_file(status_paths().status_file)).at("status").get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

inline std::size_t lines_starting(const LogCapture& log, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : log.lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

inline std::string request(int id, const std::string& action = "execute_query", const std::string& query = "SELECT 1") {
  return Json{{"action", action}, {"id", id}, {"params", {{"server", "db"}, {"query", query}}}}.dump();
}

// Reads until the connector closes; keeps the close code for the test.
inline boost::asio::awaitable<void> read_until_closed(ServerSession& s) {
  for (;;) {
    auto message = co_await s.receive();
    if (!message) break;
  }
}

// A data directory and a log of the test's own.
struct ConnectorFixture : ::testing::Test {
  TempDataDir data_dir;
  LogCapture log;
};

}  // namespace lmc::test
