// execute_batch and execute_many against the real test database.
#include <gtest/gtest.h>

#include "database/sqlserver_executor.h"
#include "support/pg_fixture.h"
#include "support/log_capture.h"

namespace lmc::test {
namespace {

// A null params leaves the member out altogether, so op(q) and op(q, nullptr) build the same
// object. An operation with an explicit null, or one without a query, has to be written out as a
// literal in the test.
Json op(const std::string& query, const Json& params = nullptr) {
  Json o;
  o["query"] = query;
  if (!params.is_null()) o["params"] = params;
  return o;
}

class BatchTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal assertion in the base SetUp returns only from that function, so it is tested
    // for here before the table is created.
    if (IsSkipped() || HasFatalFailure()) return;
    table_ = new_table("id integer PRIMARY KEY, name text, amount double precision");
  }
  // ORDER BY id fixes the row order, which lets a test compare the whole table with one literal.
  Json table_rows() { return admin_rows("SELECT id, name, amount FROM " + table_ + " ORDER BY id"); }
  // Three markers in the order id, name, amount: each parameter list or row bound to this text
  // must hold its values in that order.
  std::string insert() const { return "INSERT INTO " + table_ + " (id, name, amount) VALUES (?, ?, ?)"; }

  SQLServerExecutor executor;
  std::string table_;
};

// --- execute_batch ---------------------------------------------------------------------------

TEST_F(BatchTest, EmptyOperationsSucceedWithNoResults) {
  // The whole object is compared, so an extra member such as an error would fail the test too.
  EXPECT_EQ(executor.execute_batch(windows_login(), Json::array()), Json::parse(R"({"success": true, "results": []})"));
}

TEST_F(BatchTest, StatementsRunInOrderAndCommitTogether) {
  // Order shows in the final state. Both rows are inserted, the amounts double (1.5 to 3.0, 2 to
  // 4), row 1 becomes "ONE" and row 2 is deleted, which leaves [1, "ONE", 3.0].
  const Json ops = Json::array({
      op(insert(), {1, "one", 1.5}),
      op(insert(), {2, "two", 2}),
      // Without markers: params null, empty or absent all mean no parameters.
      op("UPDATE " + table_ + " SET amount = amount * 2", nullptr),
      {{"query", "UPDATE " + table_ + " SET name = upper(name) WHERE id = 1"}, {"params", Json::array()}},
      // A result set is not fetched; the next statement runs on the same handle all the same.
      op("SELECT id FROM " + table_),
      op("DELETE FROM " + table_ + " WHERE id = ?", {2}),
  });
  const Json r = executor.execute_batch(windows_login(), ops);
  ASSERT_TRUE(r["success"]) << r.dump();
  ASSERT_EQ(r["results"].size(), 6u);
  // Each insert touches one row, the doubling touches both, and the update limited to id 1 touches
  // one.
  const long long counts[] = {1, 1, 2, 1};
  // The loop ends before index 4, the SELECT, whose row count is left unchecked. Index 5, the
  // DELETE, is compared after it.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r["results"][i], Json({{"success", true}, {"rowcount", counts[i]}})) << i;
  }
  EXPECT_EQ(r["results"][5], Json({{"success", true}, {"rowcount", 1}}));
  EXPECT_EQ(table_rows(), Json::parse(R"([[1, "ONE", 3.0]])"));
}

TEST_F(BatchTest, FailingSecondStatementUndoesTheFirst) {
  // This row makes the second insert collide on the primary key while the first is valid on its
  // own, so there is finished work to undo.
  admin_exec("INSERT INTO " + table_ + " VALUES (7, 'kept', 0)");
  LogCapture log;
  const Json r = executor.execute_batch(windows_login(), Json::array({
                                                             op(insert(), {1, "first", 1}),
                                                             op(insert(), {7, "duplicate", 2}),
                                                             op(insert(), {3, "third", 3}),
                                                         }));
  EXPECT_FALSE(r["success"]);
  // The first insert had succeeded, yet its result is not reported: a failed batch hands back an
  // empty list, never a partial one.
  EXPECT_EQ(r["results"], Json::array());
  const std::string error = r["error"];
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(error.rfind("[23505]", 0), 0u) << error;  // the duplicate key's own diagnostic
  EXPECT_TRUE(log.contains("ERROR - Batch execution error: " + error));
  // Row 1 was undone and row 3 was not written; only the row from before the batch remains.
  EXPECT_EQ(table_rows(), Json::parse(R"([[7, "kept", 0.0]])"));
}

TEST_F(BatchTest, MalformedOperationsFailTheWholeBatch) {
  struct Case {
    const char* name;
    Json operations;
    const char* error_part;
  };
  const Json first = op(insert(), {1, "first", 1});
  // Where operations is an array, a valid insert comes first and the bad element second. That
  // gives the messages their "Operation 2", counted from 1, and lets the empty table prove that
  // the good insert did not stay behind.
  const Case cases[] = {
      {"plain text element", Json::array({first, "DELETE FROM x"}), "Operation 2 is not an object"},
      {"number element", Json::array({first, 5}), "Operation 2 is not an object"},
      {"no query", Json::array({first, {{"params", {1}}}}), "Operation 2 has no query"},
      {"null query", Json::array({first, {{"query", nullptr}}}), "Operation 2 has no query"},
      {"query not text", Json::array({first, {{"query", 42}}}), "query must be text"},
      {"params an object", Json::array({first, op(insert(), {{"a", 1}})}), "params must be an array"},
      {"array value", Json::array({first, op(insert(), {2, Json::array({1}), 3})}), "Parameter 2 is an array"},
      {"operations null", nullptr, "operations must be an array"},
      {"operations an object", first, "operations must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Json r = executor.execute_batch(windows_login(), c.operations);
    EXPECT_FALSE(r["success"]);
    EXPECT_EQ(r["results"], Json::array());
    // Only the telling part of the message is compared; the log check below then requires the full
    // text, whatever it is.
    EXPECT_NE(r["error"].get<std::string>().find(c.error_part), std::string::npos) << r.dump();
    EXPECT_TRUE(log.contains("ERROR - Batch execution error: " + r["error"].get<std::string>()));
    // The cases share one table, so each must leave it empty. A row 1 left by one case would make
    // the next case's first insert fail as a duplicate instead.
    EXPECT_EQ(table_rows(), Json::array());
  }
}

// --- execute_many ----------------------------------------------------------------------------

TEST_F(BatchTest, ManyRowsInOneCallAreCommitted) {
  Json rows = Json::array();
  // Ids run from 0 to 2999 and each amount is half the id, so the last row holds 2999 * 0.5 =
  // 1499.5.
  for (int i = 0; i < 3000; ++i) rows.push_back({i, "row " + std::to_string(i), i * 0.5});
  const Json r = executor.execute_many(windows_login(), insert(), rows, false);
  ASSERT_TRUE(r["success"]) << r.dump();
  // One row count for the whole execution, as the driver reports it: psqlODBC gives that of the
  // last parameter set.
  EXPECT_EQ(r, Json({{"success", true}, {"rowcount", 1}}));
  // Committed: visible from another connection once the operation's own is closed.
  EXPECT_EQ(admin_value("SELECT count(*) FROM " + table_), 3000);
  // The first and last rows are read back in full, since the count alone would not show values
  // bound to the wrong row.
  EXPECT_EQ(admin_rows("SELECT id, name, amount FROM " + table_ + " WHERE id IN (0, 2999) ORDER BY id"),
            Json::parse(R"([[0, "row 0", 0.0], [2999, "row 2999", 1499.5]])"));
}

TEST_F(BatchTest, AutocommitRowsStandWithoutCommit) {
  // The last argument turns autocommit on; the other execute_many tests pass false and depend on
  // the commit at the end.
  const Json r = executor.execute_many(windows_login(), insert(), Json::parse(R"([[1, "a", 1], [2, "b", 2]])"), true);
  EXPECT_TRUE(r["success"]) << r.dump();
  EXPECT_EQ(admin_value("SELECT count(*) FROM " + table_), 2);
}

TEST_F(BatchTest, ConstraintViolationWithoutAutocommitWritesNothing) {
  // The second of the three rows below repeats this id, so one valid row comes before the failure
  // and one after it.
  admin_exec("INSERT INTO " + table_ + " VALUES (5, 'kept', 0)");
  LogCapture log;
  const Json r =
      executor.execute_many(windows_login(), insert(), Json::parse(R"([[1, "a", 1], [5, "dup", 2], [6, "c", 3]])"), false);
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(r.size(), 2u) << r.dump();  // success and error only
  EXPECT_NE(r["error"].get<std::string>().find("23505"), std::string::npos) << r.dump();
  EXPECT_TRUE(log.contains("ERROR - Execute many error: " + r["error"].get<std::string>()));
  // Neither row 1, ahead of the duplicate, nor row 6, behind it, may be in the table.
  EXPECT_EQ(table_rows(), Json::parse(R"([[5, "kept", 0.0]])"));
}

TEST_F(BatchTest, MixedColumnsAreBoundInATypeThatHoldsThemAll) {
  // Column 2 mixes text, numbers and a boolean (bound as text); column 3 integers, floats and
  // null (bound as floating-point).
  const Json rows = Json::parse(R"([[1, "text", 1], [2, 25, 2.5], [3, 0.5, null], [4, true, -3]])");
  const Json r = executor.execute_many(windows_login(), insert(), rows, false);
  ASSERT_TRUE(r["success"]) << r.dump();
  // The text column shows the conversions: 25 becomes "25", 0.5 becomes "0.5" and true becomes
  // "1", not "true". In the amount column the null stays null beside the floating-point values.
  EXPECT_EQ(table_rows(), Json::parse(R"([[1, "text", 1.0], [2, "25", 2.5], [3, "0.5", null], [4, "1", -3.0]])"));
}

TEST_F(BatchTest, RowsThatCannotBeBoundFailAndWriteNothing) {
  struct Case {
    const char* name;
    Json rows;
    const char* error_part;
  };
  // Rows and columns in the messages count from 1, and the first row sets the expected width. In
  // the cases with an array of rows the first row is valid, so an empty table also shows that it
  // was not written ahead of the error.
  const Case cases[] = {
      {"short row", Json::parse(R"([[1, "a", 1], [2, "b"]])"), "Row 2 has 2 values, row 1 has 3"},
      {"long row", Json::parse(R"([[1, "a", 1], [2, "b", 2, 9]])"), "Row 2 has 4 values, row 1 has 3"},
      {"row not an array", Json::parse(R"([[1, "a", 1], {"id": 2}])"), "Row 2 is not an array"},
      {"array value", Json::parse(R"([[1, "a", 1], [2, ["b"], 2]])"), "Row 2, column 2 is an array"},
      {"object value", Json::parse(R"([[1, "a", 1], [2, "b", {"x": 1}]])"), "Row 2, column 3 is an object"},
      {"rows not an array", Json::parse(R"({"rows": 1})"), "Rows must be an array"},
      {"rows null", nullptr, "Rows must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Json r = executor.execute_many(windows_login(), insert(), c.rows, false);
    EXPECT_FALSE(r["success"]);
    EXPECT_NE(r["error"].get<std::string>().find(c.error_part), std::string::npos) << r.dump();
    EXPECT_TRUE(log.contains("ERROR - Execute many error: " + r["error"].get<std::string>()));
    EXPECT_EQ(table_rows(), Json::array());
  }
}

TEST_F(BatchTest, EmptyRowsExecuteNothing) {
  // Executed, this statement would fail: the table does not exist.
  const std::string bad = "INSERT INTO no_such_table_anywhere VALUES (?)";
  // Success with a row count of 0 is therefore possible only if the statement is never sent.
  EXPECT_EQ(executor.execute_many(windows_login(), bad, Json::array(), false), Json({{"success", true}, {"rowcount", 0}}));

  // Having no rows does not excuse a missing query: the query is checked even when there is
  // nothing to execute.
  const Json no_query = executor.execute_many(windows_login(), nullptr, Json::array(), false);
  EXPECT_FALSE(no_query["success"]) << no_query.dump();
}

// --- the connection parameters, for every operation with a connection of its own -------------

TEST_F(BatchTest, MissingOrMistypedConnectionMembersAreRefusedBeforeConnecting) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(ConnectionParams&);
    const char* member;
  };
  const Case cases[] = {
      {"no server", [](ConnectionParams& p) { p.server = nullptr; }, "server"},
      {"no database", [](ConnectionParams& p) { p.database = nullptr; }, "database"},
      {"no username", [](ConnectionParams& p) { p.username = nullptr; }, "username"},
      {"no password", [](ConnectionParams& p) { p.password = nullptr; }, "password"},
      {"server a number", [](ConnectionParams& p) { p.server = 5; }, "server"},
      {"password an array", [](ConnectionParams& p) { p.password = Json::array({"x"}); }, "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh, complete login and spoils one member, so the error can be
    // about that member only.
    ConnectionParams p = sql_login();
    c.change(p);
    LogCapture log;
    // The same parameters go through all three operations, which must refuse them alike although
    // each logs under a prefix of its own.
    const Json batch = executor.execute_batch(p, Json::array({op(insert(), {1, "a", 1})}));
    const Json many = executor.execute_many(p, insert(), Json::parse(R"([[1, "a", 1]])"), false);
    const Json begin = executor.begin_transaction(p);
    for (const Json* r : {&batch, &many, &begin}) {
      EXPECT_FALSE((*r)["success"]);
      EXPECT_NE((*r)["error"].get<std::string>().find(c.member), std::string::npos) << r->dump();
    }
    EXPECT_TRUE(log.contains("ERROR - Batch connection error: " + batch["error"].get<std::string>()));
    EXPECT_TRUE(log.contains("ERROR - Execute many connection error: " + many["error"].get<std::string>()));
    EXPECT_TRUE(log.contains("ERROR - Failed to begin transaction: " + begin["error"].get<std::string>()));
  }
  // Checked once after the loop: none of the cases may have written the row that the batch and the
  // execute_many call carried.
  EXPECT_EQ(table_rows(), Json::array());
}

}  // namespace
}  // namespace lmc::test
