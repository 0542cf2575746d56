// The service's run without the service manager: the runner gets the manager's controls and its
// reports are recorded where the manager would read them, while a real WebSocket server plays
// the cloud service and the requests reach the test database through the driver manager.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_link/connector_test_support.h"
#include "connector_service/service_runner.h"
#include "local_state/instance_status.h"
#include "platform/machine_lock.h"
#include "support/http_get.h"
#include "support/log_capture.h"
#include "support/pg_fixture.h"
#include "support/saved_configuration.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"
#include "wire/encoder.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;
using test::ServerSession;
using test::TestServer;

// What the manager would have seen, in order.
class RecordedSession {
 public:
  platform::ServiceSession session{[this](const ServiceStatus& s) {
    std::lock_guard<std::mutex> g(mutex_);
    reports_.push_back(s);
  }};
  std::vector<ServiceStatus> reports() const {
    std::lock_guard<std::mutex> g(mutex_);
    return reports_;
  }
  bool reached(ServiceState state) const {
    for (const auto& r : reports())
      if (r.state == state) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ServiceStatus> reports_;
};

// The runner on a thread of its own, as the manager's service thread runs it.
class ServiceThread {
 public:
  explicit ServiceThread(ServiceRunner::Options options) : runner_(std::move(options)) {
    thread_ = std::thread([this] { runner_.run(recorded_.session); });
  }
  ~ServiceThread() {
    runner_.control(ServiceControl::stop);
    if (thread_.joinable()) thread_.join();
  }
  void control(ServiceControl c) { runner_.control(c); }
  void join() { thread_.join(); }
  const RecordedSession& recorded() const { return recorded_; }

 private:
  RecordedSession recorded_;
  ServiceRunner runner_;
  std::thread thread_;
};

ServiceRunner::Options quick_options(std::chrono::milliseconds stop_wait_hint) {
  ServiceRunner::Options o;
  o.lock_name = "lmc-service-runner-test";
  o.stop_wait_hint = stop_wait_hint;
  o.checkpoint_every = 100ms;
  o.look_again_every = 50ms;
  o.connector = test::fast_settings();
  return o;
}

// Pending states carry growing checkpoints; settled ones carry none.
void expect_manager_sequence(const std::vector<ServiceStatus>& reports, std::uint32_t exit_code) {
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front().state, ServiceState::start_pending);
  EXPECT_EQ(reports[1].state, ServiceState::running);
  EXPECT_EQ(reports.back().state, ServiceState::stopped);
  EXPECT_EQ(reports.back().exit_code, exit_code);
  std::uint32_t last_checkpoint = 0;
  for (std::size_t i = 2; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].state, ServiceState::stop_pending) << "report " << i;
    EXPECT_GT(reports[i].checkpoint, last_checkpoint) << "report " << i;
    EXPECT_GT(reports[i].wait_hint.count(), 0) << "report " << i;
    last_checkpoint = reports[i].checkpoint;
  }
  EXPECT_EQ(reports[1].checkpoint, 0u);
  EXPECT_EQ(reports.back().checkpoint, 0u);
}

class ServiceRun : public test::PgTest {
 protected:
  std::string request(int id, const std::string& action, Json params) const {
    Json r = Json::object();
    r["action"] = action;
    r["id"] = id;
    r["params"] = with_sql_login(std::move(params));
    return encode_wire(r);
  }
  static std::string in_transaction(int id, const std::string& transaction_id, const std::string& query) {
    Json p = Json::object();
    p["transaction_id"] = transaction_id;
    p["query"] = query;
    Json r = Json::object();
    r["action"] = "execute_in_transaction";
    r["id"] = id;
    r["params"] = std::move(p);
    return encode_wire(r);
  }

  test::TempDataDir data_;
};

// A stop or a shutdown while a statement of an open transaction is still running: the statement
// gets the wait hint to finish, and its reply goes out, when it is long enough; the transaction is
// rolled back either way, the link closes normally and the status record says "stopped".
struct StopCase {
  const char* name;
  ServiceControl control;
  std::chrono::milliseconds stop_wait_hint;
  bool reply_expected;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ServiceStop : public ServiceRun, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ServiceStop, AwaitsTheRunningStatementThenRollsBackAndCloses) {
  const auto& c = GetParam();
  const std::string table = new_table("id int primary key");
  const std::string begin = request(1, "begin_transaction", Json::object());
  // The second statement sleeps: the stop comes while it runs.
  const std::string insert_then_sleep = "INSERT INTO " + table + " VALUES (1)";
  const std::string marker = table + "_asleep";
  const std::string sleep = "SELECT pg_sleep(1.5), '" + marker + "'";

  std::atomic<bool> sleeping{false};
  std::atomic<int> close_code{-2};
  std::mutex mutex;
  std::vector<std::string> replies;
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    co_await s.send(begin);
    const auto begun = co_await s.receive();
    if (!begun) co_return;
    const std::string tx = Json::parse(*begun)["response"].value("transaction_id", std::string());
    const std::string insert = in_transaction(2, tx, insert_then_sleep);
    co_await s.send(insert);
    co_await s.receive();
    const std::string sleeper = in_transaction(3, tx, sleep);
    co_await s.send(sleeper);
    sleeping = true;
    while (auto reply = co_await s.receive()) {
      std::lock_guard<std::mutex> g(mutex);
      replies.push_back(*reply);
    }
    close_code = s.close_code();
  });
  test::save_configuration(server.url(), "service-token");

  ServiceThread service(quick_options(c.stop_wait_hint));
  ASSERT_TRUE(test::wait_until([&] { return sleeping.load() && statement_seen(marker); }, 30s));
  service.control(c.control);
  service.join();

  expect_manager_sequence(service.recorded().reports(), 0);
  ASSERT_TRUE(test::wait_until([&] { return close_code.load() != -2; }, 10s));
  EXPECT_EQ(close_code.load(), 1000);
  {
    std::lock_guard<std::mutex> g(mutex);
    const bool sleeper_answered = !replies.empty() && replies.front().find(R"("id": 3)") != std::string::npos &&
                                  replies.front().find(R"("success": true)") != std::string::npos;
    EXPECT_EQ(sleeper_answered, c.reply_expected) << (replies.empty() ? "no reply" : replies.front());
  }
  EXPECT_EQ(admin_value("SELECT count(*) FROM " + table), 0) << "the open transaction was not rolled back";
  EXPECT_EQ(read_status_file().value("status", Json()), Json("stopped"));
}

INSTANTIATE_TEST_SUITE_P(
    Controls, ServiceStop,
    ::testing::Values(StopCase{"StopAwaitsTheStatement", ServiceControl::stop, 20s, true},
                      StopCase{"ShutdownPastTheWaitHintInterrupts", ServiceControl::shutdown, 200ms, false}),
    [](const auto& p) { return std::string(p.param.name); });

// A fresh install starts the service before anyone has configured it: it reports RUNNING at once,
// says what to do (in the log, and on its health endpoint when the site's policy asks for one),
// and connects as soon as the configuration is saved; a later save with another token connects
// anew with it.
TEST_F(ServiceRun, WaitsForTheConfigurationAndFollowsItsChanges) {
  const unsigned short health_port = test::free_loopback_port();
  std::filesystem::create_directories(data_.data_dir());
  std::ofstream(data_.data_dir() / "policy.json")
      << R"({"metrics": {"listen": "127.0.0.1:)" << health_port << R"("}})";
  std::mutex mutex;
  std::vector<std::string> keys;
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    {
      std::lock_guard<std::mutex> g(mutex);
      keys.push_back(test::query_param(s.target(), "key").value_or(""));
    }
    while (co_await s.receive()) {
    }
  });
  auto sessions = [&] {
    std::lock_guard<std::mutex> g(mutex);
    return keys;
  };
  test::LogCapture log;
  ServiceThread service(quick_options(5s));
  ASSERT_TRUE(test::wait_until([&] { return service.recorded().reached(ServiceState::running); }, 10s));
  ASSERT_TRUE(test::wait_until(
      [&] { return log.contains("WARNING - Connector not configured. Run with --configure first; the service "
                                "connects once the configuration is saved."); },
      10s));
  EXPECT_EQ(server.sessions(), 0);
  test::HttpAnswer health;
  EXPECT_TRUE(test::wait_until([&] { return (health = test::http_get(health_port, "/healthz")).status != 0; }, 10s));
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "not configured\n");

  test::save_configuration(server.url(), "first-token");
  ASSERT_TRUE(test::wait_until([&] { return sessions().size() == 1; }, 20s));
  // The connection's own server has the address now, and says the link is up.
  EXPECT_TRUE(test::wait_until([&] { return test::http_get(health_port, "/healthz").status == 200; }, 10s));
  test::save_configuration(server.url(), "second-token");
  ASSERT_TRUE(test::wait_until([&] { return sessions().size() == 2; }, 20s));
  EXPECT_EQ(sessions(), (std::vector<std::string>{"first-token", "second-token"}));

  service.control(ServiceControl::stop);
  service.join();
  expect_manager_sequence(service.recorded().reports(), 0);
  EXPECT_TRUE(log.contains("INFO - Service stopping: stop requested"));
}

// A tray connector started by a user holds the machine lock: the service runs, but connects only
// once that connector has ended.
TEST_F(ServiceRun, WaitsForAnotherConnectorsLock) {
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    while (co_await s.receive()) {
    }
  });
  test::save_configuration(server.url(), "locked-token");
  ASSERT_EQ(platform::acquire_machine_lock("lmc-service-runner-test"), platform::LockResult::acquired);
  test::LogCapture log;
  ServiceThread service(quick_options(5s));
  ASSERT_TRUE(test::wait_until(
      [&] { return log.contains("WARNING - Another connector runs on this machine (tray or console mode): the service "
                                "starts its connection once that one has ended"); },
      10s));
  EXPECT_EQ(server.accepted(), 0);
  platform::release_machine_lock();
  EXPECT_TRUE(test::wait_until([&] { return server.sessions() == 1; }, 20s));
}

}  // namespace
}  // namespace lmc
