// Work whose session the server ended before it was committed, through FreeTDS. The driver
// reports an ended session in ways of its own: a statement fails with HY000 "Unknown error"
// (01000 "Unexpected EOF from the server" while it reads), a commit or rollback fails with no
// diagnostic at all, and only the connection-dead attribute, true after the failure, tells.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "database/sqlserver_executor.h"
#include "database/tsql/tsql_fixture.h"
#include "support/log_capture.h"

namespace lmc {
namespace {

const std::string kLost = "The transaction's connection was lost; the server rolled back its work";
const Json kNotFound = Json::parse(R"({"success": false, "error": "Transaction not found or expired"})");

class EndedSessionTsql : public test::TsqlTest {
 protected:
  void SetUp() override {
    TsqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = new_database();
    exec(db_, "CREATE TABLE items (id int PRIMARY KEY)");
  }
  void TearDown() override {
    executor.close_all();
    TsqlTest::TearDown();
  }
  Json ids() { return exec(db_, "SELECT id FROM items ORDER BY id"); }

  // Runs `operation` while another thread ends the session that sleeps in a statement holding
  // `marker`; answers the operation's reply and whether a session was ended.
  std::pair<Json, bool> ending_the_sleeper(const std::string& marker, const std::function<Json()>& operation) {
    std::atomic<bool> done{false};
    bool ended = false;
    std::thread killer([&] {
      while (!done) {
        const Json found = exec("master",
                                "SELECT pid FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND query LIKE ?",
                                Json::array({"%" + marker + "%"}));
        if (!found.empty()) {
          try {
            kill_session(found[0][0]);
            ended = true;
          } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
          }
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    Json r = operation();
    done = true;
    killer.join();
    return {std::move(r), ended};
  }

  SQLServerExecutor executor;
  std::string db_;
};

TEST_F(EndedSessionTsql, ATransactionWhoseSessionEndedCannotCommitAndGoes) {
  const struct {
    bool statement_between, commit;
  } cases[] = {{true, true}, {true, false}, {false, true}};
  for (const auto [statement_between, commit] : cases) {
    SCOPED_TRACE(std::string(commit ? "commit" : "rollback") + (statement_between ? " after a failed statement" : ""));
    test::LogCapture log;
    const Json begun = executor.begin_transaction(login(db_));
    ASSERT_EQ(begun["success"], true) << begun.dump();
    const Json id = begun["transaction_id"];
    ASSERT_EQ(executor.execute_in_transaction(id, "INSERT INTO items (id) VALUES (1)", nullptr, "all")["success"], true);
    // @@SPID is the server process of the session, which KILL takes.
    const Json spid = executor.execute_in_transaction(id, "SELECT @@SPID", nullptr, "all")["data"][0][0];
    ASSERT_NO_FATAL_FAILURE(kill_session(spid));
    if (statement_between) {
      const Json failed = executor.execute_in_transaction(id, "SELECT 1", nullptr, "all");
      EXPECT_EQ(failed["success"], false) << failed.dump();
    }

    if (commit) {
      EXPECT_EQ(executor.commit_transaction(id), Json({{"success", false}, {"error", kLost}}));
      EXPECT_TRUE(log.contains("ERROR - Failed to commit transaction: " + kLost));
    } else {
      EXPECT_EQ(executor.rollback_transaction(id), Json({{"success", true}}));
    }
    EXPECT_EQ(executor.commit_transaction(id), kNotFound);
    EXPECT_EQ(ids(), Json::array());
  }
}

// The session ends while a text's later statements still run. When the server has already sent
// the first result, the operation goes on to its commit, which FreeTDS sends only after reading
// the rest of the replies: it meets the ended session there. Otherwise the statement itself
// fails, and its own failure is the reply, not that of a rollback on the ended session.
TEST_F(EndedSessionTsql, AnOperationWhoseSessionEndsBeforeItsCommitFails) {
  for (const bool first_result_sent : {true, false}) {
    SCOPED_TRACE(first_result_sent ? "ended before the commit" : "ended in the statement");
    // The server holds a text's replies until a packet fills: the long value sends the
    // insert's count on its way before the sleep.
    const auto text = [&](const std::string& id) {
      return "INSERT INTO items (id) VALUES (" + id + "); " +
             (first_result_sent ? "SELECT REPLICATE(CAST('x' AS varchar(max)), 20000) AS filler; " : "") +
             "SELECT 1 AS [" + db_ + "] FROM (SELECT pg_sleep(60)) AS s";
    };
    const std::string expected =
        first_result_sent ? kLost : "[01000] (20017) [FreeTDS][SQL Server]Unexpected EOF from the server";
    const struct {
      const char* name;
      std::function<Json()> run;
      const char* logged;
    } cases[] = {
        // Without a marker: bound parameters make FreeTDS skip the insert's count, and the
        // first result it reads would be the long value's, whose end lies behind the sleep.
        {"execute_query", [&] { return executor.execute_query(login(db_), text("1"), nullptr, "all", false); },
         "ERROR - Query execution error: "},
        {"execute_batch",
         [&] { return executor.execute_batch(login(db_), Json::array({{{"query", text("?")}, {"params", {1}}}})); },
         "ERROR - Batch execution error: "},
        {"execute_many", [&] { return executor.execute_many(login(db_), text("?"), Json::parse("[[1]]"), false); },
         "ERROR - Execute many error: "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test::LogCapture log;
      const auto [r, ended] = ending_the_sleeper(db_, c.run);
      EXPECT_TRUE(ended);
      EXPECT_EQ(r["success"], false) << r.dump();
      EXPECT_EQ(r["error"], expected) << r.dump();
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged + expected});
      EXPECT_EQ(ids(), Json::array());
    }
    // execute_query's connection, ended, is not kept for the next query.
    EXPECT_EQ(executor.cached_connection_count(), 0u);
  }
}

}  // namespace
}  // namespace lmc
