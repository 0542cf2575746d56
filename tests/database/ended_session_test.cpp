// execute_query, execute_batch and execute_many with autocommit off, whose session the server
// ends when their commit comes. psqlODBC makes no round trip between the statement and the
// commit, so a session ended just before the commit shows to it exactly as one ended by the
// commit itself: the COMMIT is answered by the server's FATAL and the end of the connection. A
// deferred trigger that ends its own session stands for both, with no timing involved.
#include <gtest/gtest.h>

#include <functional>

#include "database/sqlserver_executor.h"
#include "support/log_capture.h"
#include "support/pg_fixture.h"

namespace lmc::test {
namespace {

const std::string kLost = "The transaction's connection was lost; the server rolled back its work";

class EndedSessionTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    table_ = new_table("id integer");
    end_session_ = unique_name("end_session");
    admin_exec("CREATE FUNCTION " + end_session_ +
               "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); "
               "RETURN NULL; END $$");
    admin_exec("CREATE CONSTRAINT TRIGGER ends_at_commit AFTER INSERT ON " + table_ +
               " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + end_session_ + "()");
  }
  void TearDown() override {
    executor.close_all();
    PgTest::TearDown();
    if (!end_session_.empty()) admin_exec("DROP FUNCTION IF EXISTS " + end_session_ + "()");
  }

  SQLServerExecutor executor;
  std::string table_;
  std::string end_session_;
};

TEST_F(EndedSessionTest, AnOperationWhoseSessionEndsAtItsCommitFails) {
  const std::string insert = "INSERT INTO " + table_ + " (id) VALUES (?)";
  const struct {
    const char* name;
    std::function<Json()> run;
    const char* logged;
  } cases[] = {
      {"execute_query", [&] { return executor.execute_query(sql_login(), insert, Json::array({1}), "all", false); },
       "ERROR - Query execution error: "},
      {"execute_batch",
       [&] { return executor.execute_batch(sql_login(), Json::array({{{"query", insert}, {"params", {1}}}})); },
       "ERROR - Batch execution error: "},
      {"execute_many", [&] { return executor.execute_many(sql_login(), insert, Json::parse("[[1], [2]]"), false); },
       "ERROR - Execute many error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Json r = c.run();
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_EQ(r["error"], kLost) << r.dump();
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged + kLost});
    EXPECT_EQ(admin_rows("SELECT id FROM " + table_), Json::array());
  }
  // execute_query's connection, ended, is not kept for the next query.
  EXPECT_EQ(executor.cached_connection_count(), 0u);
  const Json after = executor.execute_query(sql_login(), "SELECT count(*) FROM " + table_, nullptr, "all", false);
  EXPECT_EQ(after["data"], Json::parse("[[0]]")) << after.dump();
}

}  // namespace
}  // namespace lmc::test
