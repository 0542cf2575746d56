// Transactions over several requests, against the real test database.
#include <gtest/gtest.h>

#include <regex>

#include "database/sqlserver_executor.h"
#include "support/pg_fixture.h"
#include "support/log_capture.h"

namespace lmc::test {
namespace {

using namespace std::chrono_literals;

const Json kNotFound = Json::parse(R"({"success": false, "error": "Transaction not found or expired"})");

class TransactionTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    table_ = new_table("id integer PRIMARY KEY, name text");
  }
  void TearDown() override {
    executor.close_all();
    PgTest::TearDown();
  }

  std::string begin() {
    const Json r = executor.begin_transaction(windows_login());
    EXPECT_TRUE(r["success"]) << r.dump();
    return r.value("transaction_id", "");
  }
  Json run(const std::string& id, const std::string& sql, const Json& params = nullptr, const Json& fetch = "all") {
    return executor.execute_in_transaction(id, sql, params, fetch);
  }
  std::string insert() const { return "INSERT INTO " + table_ + " (id, name) VALUES (?, ?)"; }
  Json ids() { return admin_rows("SELECT id FROM " + table_ + " ORDER BY id"); }

  SQLServerExecutor executor;
  std::string table_;
};

TEST_F(TransactionTest, BeginStatementsCommit) {
  LogCapture log;
  const std::string id = begin();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_TRUE(log.contains("INFO - Transaction started: " + id));

  EXPECT_EQ(run(id, insert(), {1, "one"}), Json::parse(R"({"success": true, "rowcount": 1, "columns": [], "data": []})"));
  EXPECT_EQ(run(id, insert(), {2, "two"})["success"], true);
  // The transaction sees its own work; no other connection does before the commit.
  EXPECT_EQ(run(id, "SELECT id, name FROM " + table_ + " ORDER BY id")["data"], Json::parse(R"([[1, "one"], [2, "two"]])"));
  EXPECT_EQ(ids(), Json::array());

  EXPECT_EQ(executor.commit_transaction(id), Json({{"success", true}}));
  EXPECT_TRUE(log.contains("INFO - Transaction committed: " + id));
  EXPECT_EQ(ids(), Json::parse("[[1], [2]]"));

  // Ended: every later request with the id finds nothing.
  EXPECT_EQ(executor.commit_transaction(id), kNotFound);
  EXPECT_EQ(executor.rollback_transaction(id), kNotFound);
  EXPECT_EQ(run(id, "SELECT 1"), kNotFound);
}

TEST_F(TransactionTest, RollbackLeavesNothing) {
  LogCapture log;
  const std::string id = begin();
  ASSERT_TRUE(run(id, insert(), {1, "one"})["success"]);
  EXPECT_EQ(executor.rollback_transaction(id), Json({{"success", true}}));
  EXPECT_TRUE(log.contains("INFO - Transaction rolled back: " + id));
  EXPECT_EQ(ids(), Json::array());
  EXPECT_EQ(executor.rollback_transaction(id), kNotFound);
}

// After a failed statement the driver answers success for a commit on the connection it has
// seen die; straight after the end it answers the server's FATAL. The work is gone either way.
TEST_F(TransactionTest, AfterTheServerEndsTheSessionACommitFailsAndTheTransactionGoes) {
  const struct {
    bool statement_between, commit;
  } cases[] = {{true, true}, {true, false}, {false, true}};
  for (const auto [statement_between, commit] : cases) {
    SCOPED_TRACE(std::string(commit ? "commit" : "rollback") + (statement_between ? " after a failed statement" : ""));
    LogCapture log;
    const std::string id = begin();
    ASSERT_TRUE(run(id, insert(), {1, "one"})["success"]);
    ASSERT_NO_FATAL_FAILURE(terminate_backend(run(id, "SELECT pg_backend_pid()")["data"][0][0]));
    if (statement_between) {
      const Json failed = run(id, "SELECT 1");
      ASSERT_EQ(failed["success"], false) << failed.dump();
    }

    if (commit) {
      const std::string text = "The transaction's connection was lost; the server rolled back its work";
      EXPECT_EQ(executor.commit_transaction(id), Json({{"success", false}, {"error", text}}));
      EXPECT_TRUE(log.contains("ERROR - Failed to commit transaction: " + text));
      EXPECT_FALSE(log.contains("Transaction committed"));
    } else {
      EXPECT_EQ(executor.rollback_transaction(id), Json({{"success", true}}));
    }
    EXPECT_EQ(ids(), Json::array());
    EXPECT_EQ(executor.commit_transaction(id), kNotFound);
    EXPECT_EQ(executor.rollback_transaction(id), kNotFound);
  }
  // The same connection parameters still work.
  const std::string id = begin();
  ASSERT_TRUE(run(id, insert(), {2, "two"})["success"]);
  EXPECT_EQ(executor.commit_transaction(id), Json({{"success", true}}));
  EXPECT_EQ(ids(), Json::parse("[[2]]"));
}

TEST_F(TransactionTest, IdsNotInTheTableAreNotFoundWithNothingLogged) {
  const std::string id = begin();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Json ids[] = {nullptr, "", "00000000-0000-4000-8000-000000000000", Json(upper), 5, 0, true, 1.5};
  LogCapture log;
  for (const Json& bad : ids) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(executor.execute_in_transaction(bad, "SELECT 1", nullptr, "all"), kNotFound);
    EXPECT_EQ(executor.commit_transaction(bad), kNotFound);
    EXPECT_EQ(executor.rollback_transaction(bad), kNotFound);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  // The real one is untouched by all that.
  EXPECT_EQ(executor.commit_transaction(id), Json({{"success", true}}));
}

TEST_F(TransactionTest, ArrayOrObjectIdCannotBeLookedUp) {
  const std::string id = begin();
  for (const Json& bad : {Json::array({id}), Json({{"id", id}}), Json::array(), Json::object()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(executor.execute_in_transaction(bad, "SELECT 1", nullptr, "all"), std::invalid_argument);
    EXPECT_THROW(executor.commit_transaction(bad), std::invalid_argument);
    EXPECT_THROW(executor.rollback_transaction(bad), std::invalid_argument);
  }
  EXPECT_EQ(executor.commit_transaction(id), Json({{"success", true}}));
}

TEST_F(TransactionTest, ResultsAreThoseOfSingleQueries) {
  const std::string id = begin();
  ASSERT_TRUE(run(id, insert(), {1, "one"})["success"]);
  const std::string select = "SELECT id, name FROM " + table_ + " WHERE id >= ? ORDER BY id";
  EXPECT_EQ(run(id, select, {5}, "one"),
            Json::parse(R"({"success": true, "rowcount": 0, "columns": ["id", "name"], "data": null})"));
  EXPECT_EQ(run(id, select, {0}, "one")["data"], Json::parse(R"([1, "one"])"));
  EXPECT_EQ(run(id, select, {0}, "none")["data"], Json::array());
  EXPECT_EQ(run(id, select, {0}, "ALL")["data"], Json::parse(R"([[1, "one"]])"));
  EXPECT_EQ(run(id, "UPDATE " + table_ + " SET name = 'uno'", Json::array()),
            Json::parse(R"({"success": true, "rowcount": 1, "columns": [], "data": []})"));

  // A value with no JSON form is refused with the failure object; the transaction goes on.
  LogCapture log;
  const Json r = run(id, "SELECT CAST(1.5 AS numeric(4, 1)) AS price");
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["error"].get<std::string>().find("fixed-point decimal"), std::string::npos) << r.dump();
  EXPECT_EQ(r["data"], Json::array());
  EXPECT_EQ(r["columns"], Json::array());
  EXPECT_TRUE(log.contains("ERROR - Transaction query error: " + r["error"].get<std::string>()));
  EXPECT_EQ(executor.commit_transaction(id), Json({{"success", true}}));
  EXPECT_EQ(admin_rows("SELECT id, name FROM " + table_), Json::parse(R"([[1, "uno"]])"));
}

TEST_F(TransactionTest, FailedStatementKeepsTheTransactionOpen) {
  const std::string id = begin();
  ASSERT_TRUE(run(id, insert(), {1, "before"})["success"]);
  LogCapture log;
  const Json failed = run(id, "SELECT 1 / 0");
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["error"].get<std::string>().rfind("[22012]", 0), 0u) << failed.dump();
  EXPECT_TRUE(log.contains("ERROR - Transaction query error: " + failed["error"].get<std::string>()));
  EXPECT_EQ(executor.execute_in_transaction(id, nullptr, nullptr, "all")["success"], false);  // no query

  // Still in the table: later statements run and the commit keeps what the server kept. Unlike
  // SQL Server, PostgreSQL (through psqlODBC) discards the transaction's earlier work at the
  // failure, so only the row written after it is checked.
  ASSERT_TRUE(run(id, insert(), {2, "after"})["success"]);
  EXPECT_EQ(executor.commit_transaction(id), Json({{"success", true}}));
  EXPECT_EQ(admin_value("SELECT count(*) FROM " + table_ + " WHERE id = 2"), 1);
}

TEST_F(TransactionTest, SweepRollsBackWhatIsOlderThanTheTimeout) {
  auto now = std::chrono::system_clock::now();
  executor.clock = [&now] { return now; };
  executor.transaction_timeout = 5s;

  const std::string old_one = begin();
  ASSERT_TRUE(run(old_one, insert(), {1, "old"})["success"]);
  now += 2s;
  const std::string young = begin();

  now += 3s;  // the first is exactly at the time-out: not expired
  EXPECT_EQ(executor.cleanup_expired_transactions(), 0u);
  // Use does not renew it: age counts from the begin.
  ASSERT_TRUE(run(old_one, insert(), {2, "old"})["success"]);

  now += 1ms;
  LogCapture log;
  EXPECT_EQ(executor.cleanup_expired_transactions(), 1u);
  EXPECT_TRUE(log.contains("INFO - Transaction rolled back: " + old_one));
  EXPECT_EQ(run(old_one, "SELECT 1"), kNotFound);
  EXPECT_EQ(ids(), Json::array());
  EXPECT_EQ(run(young, "SELECT 1")["success"], true);

  // A clock set forward expires everything still open.
  now += 1h;
  EXPECT_EQ(executor.cleanup_expired_transactions(), 1u);
  EXPECT_EQ(executor.commit_transaction(young), kNotFound);
}

TEST_F(TransactionTest, SweepCountsATransactionWhoseRollbackFails) {
  auto now = std::chrono::system_clock::now();
  executor.clock = [&now] { return now; };
  const std::string id = begin();
  const Json pid = run(id, "SELECT pg_backend_pid()")["data"][0][0];
  admin_exec("SELECT pg_terminate_backend(" + pid.dump() + ")");

  now += 301s;
  LogCapture log;
  // The server has dropped the connection: the rollback fails, the entry stays and is counted.
  EXPECT_EQ(executor.cleanup_expired_transactions(), 1u);
  bool failure_logged = false;
  for (const auto& line : log.lines()) failure_logged |= line.rfind("ERROR - Failed to rollback transaction: ", 0) == 0;
  EXPECT_TRUE(failure_logged);
  EXPECT_NE(run(id, "SELECT 1"), kNotFound);
  // The next sweep finds it again; psqlODBC then has nothing left to roll back and it goes.
  EXPECT_EQ(executor.cleanup_expired_transactions(), 1u);
  EXPECT_EQ(executor.cleanup_expired_transactions(), 0u);
  EXPECT_EQ(executor.rollback_transaction(id), kNotFound);
}

}  // namespace
}  // namespace lmc::test
