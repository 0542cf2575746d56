#pragma once
// What the connector tests share: a recording stand-in for the SQL Server database, settings
// scaled to milliseconds, and a loop thread that runs a connector.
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
#include "database/database_operations.h"

namespace lmc::test {

// Stands in for SQL Server, which cannot run here: the connector, not the database, is under
// test. Records each call with its thread and answers {"success": true, "echo": <query>}.
class RecordingDatabase : public DatabaseOperations {
 public:
  struct Call {
    std::string name;
    std::thread::id thread;
  };

  std::atomic<int> delay_ms{0};  // how long each request operation takes
  std::atomic<std::size_t> expired_per_sweep{0};

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.name == name ? 1 : 0;
    return n;
  }
  int max_in_flight() const { return max_in_flight_; }
  int close_all_calls() const { return close_all_calls_; }
  // close_all calls that met an operation still running.
  int close_all_while_busy() const { return close_all_while_busy_; }

  Json execute_query(const ConnectionParams&, const Json& query, const Json&, const Json&, const Json&) override {
    return request("execute_query", query);
  }
  Json execute_batch(const ConnectionParams&, const Json&) override { return request("execute_batch"); }
  Json execute_many(const ConnectionParams&, const Json& query, const Json&, const Json&) override {
    return request("execute_many", query);
  }
  Json test_connection(const ConnectionParams&) override { return request("test_connection"); }
  Json get_schema(const ConnectionParams&) override { return request("get_schema"); }
  Json begin_transaction(const ConnectionParams&) override { return request("begin_transaction"); }
  Json execute_in_transaction(const Json&, const Json& query, const Json&, const Json&) override {
    return request("execute_in_transaction", query);
  }
  Json commit_transaction(const Json&) override { return request("commit_transaction"); }
  Json rollback_transaction(const Json&) override { return request("rollback_transaction"); }
  Json discover_servers() override { return request("discover_servers"); }
  Json discover_databases(const ConnectionParams&) override { return request("discover_databases"); }
  Json copy_database(const ConnectionParams&, const Json&) override { return request("copy_database"); }
  std::size_t cleanup_expired_transactions() override {
    enter("cleanup_expired_transactions");
    leave();
    return expired_per_sweep;
  }
  void close_all() override {
    ++close_all_calls_;
    if (in_flight_ > 0) ++close_all_while_busy_;
  }

 private:
  Json request(const std::string& name, const Json& echo = nullptr) {
    enter(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    leave();
    return Json{{"success", true}, {"echo", echo}};
  }
  void enter(const std::string& name) {
    const int now = ++in_flight_;
    int seen = max_in_flight_;
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({name, std::this_thread::get_id()});
  }
  void leave() { --in_flight_; }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> close_all_calls_{0};
  std::atomic<int> close_all_while_busy_{0};
};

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

}  // namespace lmc::test
