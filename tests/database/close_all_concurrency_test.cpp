// close_all() from another thread while execute_query runs, against the real test database.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "database/sqlserver_executor.h"
#include "support/pg_fixture.h"

namespace lmc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CloseAllConcurrency : public test::PgTest {
 protected:
  // A login of its own, so that its sessions can be counted while other tests run.
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    role_ = unique_name("stopper");
    admin_exec("CREATE ROLE " + role_ + " LOGIN PASSWORD 'pw'");
    login_ = sql_login();
    login_.username = role_;
    login_.password = "pw";
  }
  void TearDown() override {
    executor_.close_all();
    PgTest::TearDown();
    if (!role_.empty()) {
      admin_exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role_ + "'");
      admin_exec("DROP ROLE IF EXISTS " + role_);
    }
  }

  // Waits until the server shows the statement running for the test login.
  bool running(const std::string& sql) {
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      Json n = admin_value("SELECT count(*) FROM pg_stat_activity WHERE usename = ? AND state = 'active' AND strpos(query, ?) > 0",
                           Json::array({role_, sql}));
      if (n.is_number() && n.get<int>() > 0) return true;
    }
    return false;
  }
  int backends_of_test_login() {
    return admin_value("SELECT count(*) FROM pg_stat_activity WHERE usename = ?", Json::array({role_})).get<int>();
  }

  std::string role_;
  ConnectionParams login_;
  SQLServerExecutor executor_;
};

TEST_F(CloseAllConcurrency, CancelsTheRunningQueryAndClosesItsConnection) {
  const std::string sleep = unique_name("SELECT pg_sleep(30) AS ");  // a text of its own to find it by
  auto query = std::async(std::launch::async, [&] {
    return executor_.execute_query(login_, sleep, nullptr, "all", false);
  });
  ASSERT_TRUE(running(sleep));

  const auto start = Clock::now();
  executor_.close_all();
  const auto took = Clock::now() - start;
  // The statement would run for 30 s; close_all may wait only for the cancel to land.
  EXPECT_LT(took, 25s);
  ASSERT_EQ(query.wait_for(25s), std::future_status::ready);
  const Json r = query.get();
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["error"].get<std::string>().find("57014"), std::string::npos) << r.dump();  // cancelled
  EXPECT_EQ(r["data"], Json::array());
  EXPECT_EQ(r["columns"], Json::array());
  EXPECT_EQ(executor_.cached_connection_count(), 0u);
  for (auto end = Clock::now() + 20s; backends_of_test_login() > 0 && Clock::now() < end;) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(backends_of_test_login(), 0);

  // Stopping is not the end of the executor: the next request opens a fresh connection.
  EXPECT_EQ(executor_.execute_query(login_, "SELECT 1", nullptr, "all", false)["data"], Json::parse("[[1]]"));
}

TEST_F(CloseAllConcurrency, RequestsRacingCloseAllAlwaysGetAResult) {
  std::atomic<bool> stop{false};
  std::vector<Json> results;
  std::thread requests([&] {
    for (int i = 0; i < 5000 && !stop; ++i) {
      results.push_back(executor_.execute_query(login_, "SELECT ?", Json::array({i}), "one", i % 2 == 0));
    }
  });
  for (int i = 0; i < 30; ++i) {
    executor_.close_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 7));
  }
  // Once stopping is over, requests succeed again.
  std::this_thread::sleep_for(300ms);
  stop = true;
  requests.join();
  executor_.close_all();
  ASSERT_FALSE(results.empty());
  std::size_t ok = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Json& r = results[i];
    if (r["success"] == true) {
      EXPECT_EQ(r["data"], Json::array({static_cast<int>(i)})) << r.dump();
      ++ok;
    } else {
      EXPECT_TRUE(r["error"].is_string()) << r.dump();
      EXPECT_EQ(r["columns"], Json::array());
    }
  }
  EXPECT_GT(ok, 0u);
  EXPECT_EQ(executor_.cached_connection_count(), 0u);
}

}  // namespace
}  // namespace lmc
