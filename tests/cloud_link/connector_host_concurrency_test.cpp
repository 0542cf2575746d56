// The connector host against a real WebSocket server on loopback: start, stop and wait from
// other threads, and the state listener that its users follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_link/connector_host.h"
#include "cloud_link/connector_test_support.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ServerSession;
using test::TestServer;
using test::wait_until;

// What the host's database saw, kept past its end: the host lets it go on its own thread.
struct DatabaseReport {
  std::atomic<int> close_all_calls{0};
  std::atomic<int> close_all_while_busy{0};
  std::atomic<bool> gone{false};
  std::thread::id gone_on;
};

class ReportingDatabase final : public test::RecordingDatabase {
 public:
  explicit ReportingDatabase(DatabaseReport& report) : report_(report) {}
  ~ReportingDatabase() override {
    report_.close_all_calls = close_all_calls();
    report_.close_all_while_busy = close_all_while_busy();
    report_.gone_on = std::this_thread::get_id();
    report_.gone = true;
  }
  // Held until the test lets it go, or until closing the database interrupts it.
  Json execute_query(const ConnectionParams& c, const Json& query, const Json& p, const Json& f,
                     const Json& o) override {
    started.set_value();
    released.wait();
    return RecordingDatabase::execute_query(c, query, p, f, o);
  }
  void close_all() override {
    RecordingDatabase::close_all();
    let_go();
  }
  void let_go() {
    if (!let_go_once.exchange(true)) release.set_value();
  }
  std::promise<void> started;

 private:
  DatabaseReport& report_;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> let_go_once{false};
};

// The statuses the listener was told, in order.
struct Statuses {
  void attach(ConnectorSettings& s) {
    s.on_status_written = [this](std::string_view status) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(status);
    };
  }
  std::vector<std::string> get() const {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  std::size_t count(const std::string& status) const {
    const auto all = get();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), status));
  }
  mutable std::mutex mutex;
  std::vector<std::string> seen;
};

// A service that keeps each connection until the connector closes it, and notes the codes.
struct Service {
  std::mutex mutex;
  std::vector<int> close_codes;
  std::vector<std::string> first_sends;  // sent on each connection as it opens
  std::vector<std::string> received;     // what every connection brought, in order
  TestServer server{[this](ServerSession& s) -> asio::awaitable<void> {
    std::string first;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!first_sends.empty()) {
        first = first_sends.front();
        first_sends.erase(first_sends.begin());
      }
    }
    if (!first.empty()) co_await s.send(first);
    for (;;) {
      auto next = s.receive();  // named: GCC 12 mishandles co_await temporaries
      auto message = co_await std::move(next);
      if (!message) break;
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(std::move(*message));
    }
    std::lock_guard<std::mutex> lock(mutex);
    close_codes.push_back(s.close_code());
  }};
  std::vector<int> closes() {
    std::lock_guard<std::mutex> lock(mutex);
    return close_codes;
  }
  std::vector<std::string> replies() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  // The close codes once one is recorded: the run can end before this thread has noted it.
  std::vector<int> closes_once_recorded() {
    test::wait_until([&] { return !closes().empty(); });
    return closes();
  }
};

struct ConnectorHostConcurrency : ::testing::Test {
  std::unique_ptr<ConnectorHost> make_host(const std::string& url, std::unique_ptr<DatabaseOperations> database = {}) {
    auto settings = test::fast_settings();
    statuses.attach(settings);
    if (!database) database = std::make_unique<ReportingDatabase>(report);
    return std::make_unique<ConnectorHost>(url, "tok", settings, std::move(database));
  }
  // A started host whose database holds the service's first request, a query, until let go
  // (or until the database is closed); returns once the query has reached it.
  std::unique_ptr<ConnectorHost> start_with_held_query(ReportingDatabase*& db) {
    {
      std::lock_guard<std::mutex> lock(service.mutex);
      service.first_sends.push_back(R"({"action": "execute_query", "id": 1, "params": {"query": "SELECT 1"}})");
    }
    auto database = std::make_unique<ReportingDatabase>(report);
    db = database.get();
    auto host = make_host(service.server.url(), std::move(database));
    host->start();
    db->started.get_future().wait();
    return host;
  }
  std::size_t errors() const {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.starts_with("ERROR") ? 1 : 0;
    return n;
  }
  test::TempDataDir data_dir;
  test::LogCapture log;
  DatabaseReport report;
  Statuses statuses;
  Service service;
};

TEST_F(ConnectorHostConcurrency, StopClosesNormallyAndTheRunsPartsGoOnItsThread) {
  auto host = make_host(service.server.url());
  EXPECT_TRUE(host->wait(0ms)) << "not started: nothing to wait for";
  host->start();
  ASSERT_TRUE(wait_until([&] { return host->connected(); }));
  EXPECT_EQ(statuses.get().front(), "connecting");
  EXPECT_EQ(statuses.get().back(), "connected");
  host->stop();
  ASSERT_TRUE(host->wait(20s));
  EXPECT_FALSE(host->connected());
  EXPECT_EQ(service.closes_once_recorded(), std::vector<int>{1000});
  EXPECT_EQ(statuses.get().back(), "stopped");
  EXPECT_EQ(statuses.count("stopped"), 1u);
  ASSERT_TRUE(report.gone) << "let go of when the run ended, not when the host goes";
  EXPECT_NE(report.gone_on, std::this_thread::get_id());
  EXPECT_EQ(report.close_all_calls, 1);
  EXPECT_EQ(errors(), 0u);
}

// Stop before the thread ran, stop twice, and stops from several threads at once.
TEST_F(ConnectorHostConcurrency, StopsBeforeStartAndRepeatedStopsAreOneStop) {
  {
    auto host = make_host(service.server.url());
    host->stop();
    host->start();
    ASSERT_TRUE(host->wait(20s));
    host->stop();
  }
  EXPECT_EQ(service.server.sessions(), 0) << "a host stopped before it ran never connects";
  EXPECT_EQ(statuses.get(), std::vector<std::string>{"stopped"});
  EXPECT_EQ(report.close_all_calls, 1);

  DatabaseReport second_report;
  auto host = make_host(service.server.url(), std::make_unique<ReportingDatabase>(second_report));
  host->start();
  ASSERT_TRUE(wait_until([&] { return host->connected(); }));
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { host->stop(); });
  for (auto& t : stoppers) t.join();
  ASSERT_TRUE(host->wait(20s));
  EXPECT_EQ(statuses.count("stopped"), 2u) << "once per host";
  EXPECT_EQ(service.closes_once_recorded(), std::vector<int>{1000});
  EXPECT_EQ(second_report.close_all_calls, 1);
}

TEST_F(ConnectorHostConcurrency, DestroyedWithoutStopClosesNormally) {
  {
    auto host = make_host(service.server.url());
    host->start();
    ASSERT_TRUE(wait_until([&] { return host->connected(); }));
  }
  EXPECT_TRUE(report.gone);
  EXPECT_EQ(service.closes_once_recorded(), std::vector<int>{1000});
  EXPECT_EQ(statuses.get().back(), "stopped");
}

TEST_F(ConnectorHostConcurrency, ListenerFollowsADroppedLinkAndTheReconnection) {
  std::atomic<int> round{0};
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    if (round++ == 0) {
      co_await s.close(1001);
      co_return;
    }
    for (;;) {
      auto next = s.receive();
      if (!co_await std::move(next)) break;
    }
  });
  auto host = make_host(server.url());
  host->start();
  ASSERT_TRUE(wait_until([&] { return statuses.count("connected") == 2 && host->connected(); }));
  const auto seen = statuses.get();
  const auto dropped = std::find(seen.begin(), seen.end(), "disconnected");
  ASSERT_NE(dropped, seen.end());
  EXPECT_EQ(std::count(seen.begin(), dropped, "connected"), 1) << "down between the two connections";
  host->stop();
  EXPECT_TRUE(host->wait(20s));
}

// Ctrl+C's stop: the operation under way finishes before the database closes, however long
// the host's wait is; the link itself closes at once.
TEST_F(ConnectorHostConcurrency, StopThatLetsTheOperationFinishClosesTheDatabaseAfterIt) {
  ReportingDatabase* db = nullptr;
  auto host = start_with_held_query(db);
  host->stop(RunningOperation::finish);
  EXPECT_FALSE(host->wait(100ms)) << "the operation still runs";
  EXPECT_TRUE(service.closes().empty()) << "the link stays open for the operation's reply";
  db->let_go();
  ASSERT_TRUE(host->wait(20s));
  EXPECT_EQ(service.closes_once_recorded(), std::vector<int>{1000});
  ASSERT_EQ(service.replies().size(), 1u) << "the reply went out before the closing handshake";
  EXPECT_NE(service.replies()[0].find("\"id\": 1"), std::string::npos) << service.replies()[0];
  EXPECT_EQ(report.close_all_calls, 1);
  EXPECT_EQ(report.close_all_while_busy, 0);
  EXPECT_EQ(errors(), 0u);
}

// The tray's stop: the database is closed at once on the stopping thread, which is what cancels
// a running statement (here it lets the held operation go), and the run ends without waiting.
TEST_F(ConnectorHostConcurrency, StopThatInterruptsClosesTheDatabaseOnTheStoppingThread) {
  ReportingDatabase* db = nullptr;
  auto host = start_with_held_query(db);
  host->stop();
  ASSERT_TRUE(host->wait(20s)) << "the held operation was let go by the closing of the database";
  // The run ends once our close frame is answered; the service records it on its own thread.
  EXPECT_EQ(service.closes_once_recorded(), std::vector<int>{1000});
  EXPECT_EQ(service.replies().size(), 1u) << "the interrupted operation's reply came first";
  EXPECT_EQ(report.close_all_calls, 1);
  EXPECT_EQ(errors(), 0u);
}

}  // namespace
}  // namespace lmc
