// close_all() from another thread while requests use the transaction table.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "database/sqlserver_executor.h"
#include "support/pg_fixture.h"

namespace lmc::test {
namespace {

using namespace std::chrono_literals;

const Json kNotFound = Json::parse(R"({"success": false, "error": "Transaction not found or expired"})");

class TransactionConcurrency : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    table_ = new_table("id integer PRIMARY KEY");
  }
  // Waits (generously) until the server runs a statement holding `marker`.
  bool server_runs(const std::string& marker) {
    for (int i = 0; i < 300; ++i) {
      const Json n = admin_value(
          "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND "
          "strpos(query, ?) > 0",
          {marker});
      if (n != 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  SQLServerExecutor executor;
  std::string table_;
};

TEST_F(TransactionConcurrency, CloseAllCancelsARunningStatementAndRollsBack) {
  const Json begun = executor.begin_transaction(windows_login());
  ASSERT_TRUE(begun["success"]) << begun.dump();
  const std::string id = begun["transaction_id"];
  ASSERT_TRUE(executor.execute_in_transaction(id, "INSERT INTO " + table_ + " VALUES (1)", nullptr, "all")["success"]);

  const std::string marker = "lmc_sleep_" + table_;
  auto sleeping = std::async(std::launch::async, [&] {
    return executor.execute_in_transaction(id, "SELECT pg_sleep(30) AS " + marker, nullptr, "all");
  });
  ASSERT_TRUE(server_runs(marker));

  executor.close_all();
  // Cancelled, not waited for: a sleep that ran its 30 seconds would answer with success.
  ASSERT_EQ(sleeping.wait_for(60s), std::future_status::ready);
  const Json r = sleeping.get();
  EXPECT_EQ(r["success"], false) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("57014"), std::string::npos) << r.dump();  // the server's cancel
  EXPECT_EQ(r["data"], Json::array());

  EXPECT_EQ(executor.commit_transaction(id), kNotFound);
  EXPECT_EQ(admin_value("SELECT count(*) FROM " + table_), 0);
  // Nothing of it is left on the server.
  EXPECT_EQ(admin_value("SELECT count(*) FROM pg_stat_activity WHERE strpos(query, ?) > 0 AND pid <> pg_backend_pid()",
                        {marker}),
            0);
}

TEST_F(TransactionConcurrency, CloseAllRacesTheRequestsOfATransaction) {
  // One thread works through transactions as the connection thread would, another stops the
  // executor again and again; every answer must be a result object and nothing may be left open.
  std::atomic<bool> done{false};
  std::vector<std::string> ids;
  std::thread requests([&] {
    for (int i = 0; i < 40; ++i) {
      const Json b = executor.begin_transaction(windows_login());
      if (!b["success"]) continue;
      const std::string id = b["transaction_id"];
      ids.push_back(id);
      const Json q = executor.execute_in_transaction(id, "INSERT INTO " + table_ + " VALUES (?)", {i}, "all");
      EXPECT_TRUE(q.contains("success"));
      const Json end = i % 2 ? executor.commit_transaction(id) : executor.rollback_transaction(id);
      EXPECT_TRUE(end.contains("success"));
      if (i % 8 == 0) executor.cleanup_expired_transactions();
    }
    done = true;
  });
  while (!done) {
    executor.close_all();
    std::this_thread::sleep_for(5ms);
  }
  requests.join();
  executor.close_all();
  for (const auto& id : ids) EXPECT_EQ(executor.rollback_transaction(id), kNotFound);
  // Only committed transactions wrote anything: odd ids.
  EXPECT_EQ(admin_value("SELECT count(*) FROM " + table_ + " WHERE id % 2 = 0"), 0);
}

}  // namespace
}  // namespace lmc::test
