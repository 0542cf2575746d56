// The executor's operations on the T-SQL server through FreeTDS: discovery of databases, the
// connection test, the copy up to the backup this server refuses, the ODBC layer's reading of
// what only SQL Server's dialect produces, and a smoke run of the other operations.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "database/sqlserver_executor.h"
#include "support/log_capture.h"
#include "support/pg_fixture.h"
#include "support/silent_server.h"
#include "database/tsql/tsql_fixture.h"

namespace lmc {
namespace {

using OperationsTsql = test::TsqlTest;

// True when one element of the list equals the whole name, case included: a list of "ab" does not
// hold "a", and an empty list holds nothing.
bool holds(const Json& list, const std::string& name) {
  return std::find(list.begin(), list.end(), Json(name)) != list.end();
}

// Two databases are created so that the list has at least two known names and the order check has
// something to compare. Other databases may be on the server too, so the test looks for its own
// names and does not compare the whole list.
TEST_F(OperationsTsql, DiscoverDatabasesListsOnlineUserDatabasesInOrder) {
  const std::string a = new_database();
  const std::string b = new_database();
  SQLServerExecutor executor;
  test::LogCapture log;
  // The database given here is not one the test created. Success shows that discovery does not
  // need the login's database to exist.
  const Json r = executor.discover_databases(login("ignored"));
  ASSERT_EQ(r["success"], true) << r.dump();
  const Json& names = r["databases"];
  EXPECT_TRUE(holds(names, a) && holds(names, b)) << names.dump();
  for (const char* system : {"master", "tempdb", "model", "msdb"}) EXPECT_FALSE(holds(names, system)) << system;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << names.dump();
  // The whole log is compared, so a second line would fail the test. The number must be the length
  // of the returned list: two names give "Found 2 database(s) on " and the server.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO - Found " + std::to_string(names.size()) + " database(s) on " +
                                                  server()});
  // Discovery leaves no connection behind in the cache, whereas get_schema keeps its own.
  EXPECT_EQ(executor.cached_connection_count(), 0u);
}

// One failure is the server's refusal of a login, the other a parameter that is null. Both replies
// still carry "databases" as an empty array, so a caller can read the list without looking at
// "success" first.
TEST_F(OperationsTsql, DiscoverDatabasesFailuresKeepAnEmptyList) {
  SQLServerExecutor executor;
  {
    test::LogCapture log;
    ConnectionParams refused = login();
    refused.password = "not the password";
    const Json r = executor.discover_databases(refused);
    ASSERT_EQ(r["success"], false);
    // 18456 is SQL Server's number for a refused login. Only the number is searched for, as the
    // text around it comes from the server and the driver.
    EXPECT_NE(r["error"].get<std::string>().find("18456"), std::string::npos) << r.dump();
    EXPECT_EQ(r["databases"], Json::array());
    EXPECT_TRUE(log.contains("ERROR - Database discovery error: " + r["error"].get<std::string>()));
  }
  {
    ConnectionParams no_server = login();
    no_server.server = nullptr;
    // Comparing the dumped text checks the order of the members as well as their values.
    EXPECT_EQ(executor.discover_databases(no_server).dump(),
              R"({"success":false,"error":"Missing connection parameter: server","databases":[]})");
  }
}

// The reply is declared outside the inner block so that the checks run after the port override has
// ended.
TEST_F(OperationsTsql, DiscoverDatabasesGivesUpAtTheLoginTimeoutOfASilentServer) {
  test::SilentServer silent;
  Json r;
  {
    // FreeTDS takes its port from TDSPORT, which sends this login to the silent server. The
    // override must not outlive the block, or later connections would go there too.
    test::ScopedEnv port("TDSPORT", std::to_string(silent.port()));
    SQLServerExecutor executor;
    r = executor.discover_databases(login());
  }
  ASSERT_EQ(r["success"], false) << r.dump();
  // HYT00 is the ODBC state for an expired timeout, which tells this failure from a refused
  // connection.
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("[HYT00]")) << r.dump();
  EXPECT_EQ(r["databases"], Json::array());
}

TEST_F(OperationsTsql, TestConnectionAnswersTheServersVersion) {
  SQLServerExecutor executor;
  const Json r = executor.test_connection(login());
  ASSERT_EQ(r["success"], true) << r.dump();
  // Only the start of the version text is compared, as the rest changes with the server's release.
  EXPECT_TRUE(r["version"].get<std::string>().starts_with("Babelfish for PostgreSQL with SQL Server Compatibility"))
      << r.dump();
}

// The destination is only a name and is never created here, so finding it on the server afterwards
// would mean that the copy had gone past its backup step.
TEST_F(OperationsTsql, CopyFailsAtTheBackupThisServerRefusesAndTouchesNoDestination) {
  const std::string source = new_database();
  const std::string dest = unique_name("lmc_copy");
  SQLServerExecutor executor;
  test::LogCapture log;
  const Json r = executor.copy_database(login(source), dest);
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_EQ(r["success"], false);
  const std::string error = r["error"].get<std::string>();
  EXPECT_NE(error.find("'BACKUP' is not currently supported"), std::string::npos) << error;
  // The server properties come back empty and sys.master_files has no row: C:\Temp.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "INFO - Starting database copy: " + source + " -> " + dest);
  // In the raw string the doubled backslash is a regex escape for one backslash, and the digits in
  // the file name differ from run to run.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(INFO - Backup path: C:\\Temp\\lanternmoor_copy_\d+\.bak)"))) << lines[1];
  EXPECT_EQ(lines[2], "INFO - Backing up [" + source + "]...");
  EXPECT_EQ(lines[3], "ERROR - Database copy error: " + error);
  EXPECT_TRUE(exec("master", "SELECT name FROM sys.databases WHERE name = ?", Json::array({dest})).empty());
}

// Values of type sql_variant are read as text whatever they hold, so the integer 42 arrives as the
// string "42". A NULL stays null and does not become a string.
TEST_F(OperationsTsql, ServerPropertiesArriveAsTextFromSqlVariantColumns) {
  SQLServerExecutor executor;
  const Json r = executor.execute_query(login(), "SELECT SERVERPROPERTY('InstanceDefaultBackupPath') AS p, "
                                                 "SERVERPROPERTY('ProductVersion') AS v, CAST(NULL AS sql_variant) AS n, "
                                                 "CAST(42 AS sql_variant) AS i",
                                        nullptr, "all", false);
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_EQ(r["data"].size(), 1u) << r.dump();
  const Json& row = r["data"][0];
  EXPECT_EQ(row[0], "");
  EXPECT_TRUE(row[1].is_string() && std::regex_match(row[1].get<std::string>(), std::regex(R"(\d+\.\d+\..*)"))) << r.dump();
  EXPECT_TRUE(row[2].is_null()) << r.dump();
  EXPECT_EQ(row[3], "42");
}

TEST_F(OperationsTsql, DrainingReadsEveryProgressMessageAndFailsOnALaterError) {
  odbc::Connection c;
  c.connect(SQLServerExecutor::_build_connection_string(login()), std::chrono::seconds(30), true);
  odbc::Statement stmt(c);
  // Severity 0 makes these messages informational, not errors, and NOWAIT sends each at once
  // without waiting for the buffer to fill.
  const std::string progress = "RAISERROR('10 percent processed.', 0, 1) WITH NOWAIT; "
                               "RAISERROR('20 percent processed.', 0, 1) WITH NOWAIT; ";
  stmt.execute(progress + "SELECT 1 AS done");
  EXPECT_NO_THROW(stmt.drain_results());
  // This call stands outside the try block: the error comes third, behind two messages, and must
  // surface while draining. If execute itself threw, the test would fail.
  stmt.execute(progress + "RAISERROR('The backup device failed.', 16, 1)");
  try {
    stmt.drain_results();
    ADD_FAILURE() << "the error in a later result was not reported";
  } catch (const odbc::Error& e) {
    EXPECT_NE(std::string(e.what()).find("The backup device failed."), std::string::npos) << e.what();
  }
  // The statement handle stays usable for the next statement.
  stmt.execute("SELECT 2 AS next");
  Json rows = Json::array();
  stmt.fetch(rows);
  EXPECT_EQ(rows, Json::parse("[[2]]"));
}

// The steps build on one another's rows, so their order matters: bulk insert, batch, transaction,
// then the SELECT that checks the sum of them.
TEST_F(OperationsTsql, QueriesBatchesBulkAndTransactionsWithBracketQuotedNames) {
  const std::string db = new_database();
  exec(db, "CREATE TABLE [order lines] ([line id] int PRIMARY KEY, [label] nvarchar(40) NULL, [qty] int NULL)");
  SQLServerExecutor executor;
  const ConnectionParams conn = login(db);

  // Each inner array supplies one row's parameters in order, and a JSON null is stored as NULL.
  const Json bulk = executor.execute_many(conn, "INSERT INTO [order lines] ([line id], [label], [qty]) VALUES (?, ?, ?)",
                                          Json::parse(R"([[1, "caf\u00e9", 2], [2, null, 5], [3, "tea", null]])"), false);
  EXPECT_EQ(bulk["success"], true) << bulk.dump();

  const Json batch = executor.execute_batch(
      conn, Json::parse(R"([{"query": "UPDATE [order lines] SET [qty] = [qty] + 1 WHERE [qty] IS NOT NULL"},
                            {"query": "DELETE FROM [order lines] WHERE [line id] = ?", "params": [3]}])"));
  // The update skips the row without a quantity, so it counts 2 and turns 2 into 3 and 5 into 6.
  // The delete then removes row 3 and counts 1.
  EXPECT_EQ(batch.dump(), R"({"success":true,"results":[{"success":true,"rowcount":2},{"success":true,"rowcount":1}]})");

  const Json begun = executor.begin_transaction(conn);
  ASSERT_EQ(begun["success"], true) << begun.dump();
  const Json id = begun["transaction_id"];
  // The bracket in the value needs no doubling because it travels as a parameter, not as part of a
  // quoted name. The quantity is left out and so is NULL.
  const Json inserted = executor.execute_in_transaction(id, "INSERT INTO [order lines] ([line id], [label]) VALUES (?, ?)",
                                                        Json::array({4, "x]y"}), "all");
  EXPECT_EQ(inserted.dump(), R"({"success":true,"rowcount":1,"columns":[],"data":[]})");
  // The commit has to come before the SELECT below, which runs outside the transaction and expects
  // row 4.
  EXPECT_EQ(executor.commit_transaction(id), Json({{"success", true}}));

  // A SELECT reports no row count through this driver either.
  const Json all = executor.execute_query(conn, "SELECT [line id], [label], [qty] FROM [order lines] WHERE [line id] > ? "
                                                "ORDER BY [line id]",
                                          Json::array({0}), "all", false);
  // The rows are in an ordinary literal, not a raw one, so that the accented letter can be written
  // as its two UTF-8 bytes.
  EXPECT_EQ(all.dump(), R"({"success":true,"rowcount":-1,"columns":["line id","label","qty"],"data":)"
                        "[[1,\"caf\xc3\xa9\",3],[2,null,6],[4,\"x]y\",null]]}");
  const Json one = executor.execute_query(conn, "SELECT [label] FROM [order lines] WHERE [line id] = 99", nullptr, "one", false);
  // An empty result is complete at once, and FreeTDS then reports 0 where psqlODBC reports -1.
  EXPECT_EQ(one["columns"], Json::array({"label"}));
  // With "one" and no matching row the data is null, not an empty array, while the column names
  // are still given.
  EXPECT_TRUE(one["data"].is_null()) << one.dump();
  // Committed while rows of the result are still unread.
  const Json output = executor.execute_query(
      conn, "INSERT INTO [order lines] ([line id], [label]) OUTPUT inserted.[line id] VALUES (10, 'a'), (11, 'b'), (12, 'c')",
      nullptr, "one", false);
  EXPECT_EQ(output["success"], true) << output.dump();
  // Only one of the three inserted rows was asked for, yet all three must be stored. The filter
  // leaves out the earlier rows 1, 2 and 4.
  EXPECT_EQ(executor.execute_query(conn, "SELECT COUNT(*) FROM [order lines] WHERE [line id] >= 10", nullptr, "all", false)["data"],
            Json::parse("[[3]]"));
  // DDL: the driver answers SQL_NO_DATA, which is no failure.
  const Json ddl = executor.execute_query(conn, "CREATE TABLE [second one] (a int)", nullptr, "all", false);
  EXPECT_EQ(ddl["success"], true) << ddl.dump();
  EXPECT_EQ(ddl["columns"], Json::array());
}

}  // namespace
}  // namespace lmc
