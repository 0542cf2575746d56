// execute_query and the connection cache against PostgreSQL through unixODBC and psqlODBC.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "database/sqlserver_executor.h"
#include "support/pg_fixture.h"
#include "support/log_capture.h"

namespace lmc {
namespace {

using namespace std::chrono_literals;

// Each test gets a new fixture object, and so an executor with an empty connection cache. That is
// why tests can check exact values of cached_connection_count().
class ExecuteQuery : public test::PgTest {
 protected:
  // Defaults to autocommit off, so a change made through run() reaches other sessions only when
  // the executor itself commits the request.
  Json run(const std::string& sql, const Json& params = nullptr, const Json& fetch = "all",
           const Json& autocommit = false) {
    return executor_.execute_query(sql_login(), sql, params, fetch, autocommit);
  }
  Json run_as(const ConnectionParams& conn, const std::string& sql, const Json& autocommit = false) {
    return executor_.execute_query(conn, sql, nullptr, "all", autocommit);
  }
  // Identifies the server session behind a login: the same pid from two calls means the same
  // connection was used. The call goes through the executor, so it also opens and caches a
  // connection when there is none. It checks with EXPECT because gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  std::int64_t backend_pid(const ConnectionParams& conn) {
    Json r = run_as(conn, "SELECT pg_backend_pid()");
    EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    return r["data"][0][0].get<std::int64_t>();
  }

  SQLServerExecutor executor_;
};

TEST_F(ExecuteQuery, FetchModesShapeData) {
  const std::string rows3 = "SELECT i AS n, 'v' || i AS label FROM generate_series(1, 3) AS i";
  const std::string none = "SELECT 1 AS n WHERE false";
  struct Case {
    std::string sql;
    Json fetch;
    // JSON text rather than a value, so that "null" and "[]" stay distinct: with no row, "one"
    // answers null while "all" and "none" answer an empty array.
    const char* data;
  };
  const Case cases[] = {
      {rows3, "all", R"([[1, "v1"], [2, "v2"], [3, "v3"]])"},
      {rows3, "one", R"([1, "v1"])"},
      {rows3, "none", "[]"},
      {rows3, "ONE", R"([[1, "v1"], [2, "v2"], [3, "v3"]])"},  // compared exactly: any other word is all
      {rows3, nullptr, R"([[1, "v1"], [2, "v2"], [3, "v3"]])"},
      {none, "one", "null"},
      {none, "none", "[]"},
      {none, "all", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql + " / " + c.fetch.dump());
    Json r = run(c.sql, nullptr, c.fetch);
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    EXPECT_EQ(r["data"], Json::parse(c.data));
    // The column names are expected in every case, even where no row exists or none is fetched.
    EXPECT_EQ(r["columns"], c.sql == rows3 ? Json::array({"n", "label"}) : Json::array({"n"}));
    // The order of the keys is part of the answer. Sorted by name they would read columns, data,
    // rowcount, success, so this passes only while Json keeps insertion order.
    const std::vector<std::string> order = {"success", "rowcount", "columns", "data"};
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, order);
  }
}

TEST_F(ExecuteQuery, RowcountIsWhatTheDriverReports) {
  const std::string t = new_table("v integer");
  Json ins = run("INSERT INTO " + t + " SELECT generate_series(1, 5)");
  EXPECT_EQ(ins, Json::parse(R"({"success": true, "rowcount": 5, "columns": [], "data": []})"));
  // The table holds 1 to 5, so v <= 2 matches two rows, which become 11 and 12.
  Json upd = run("UPDATE " + t + " SET v = v + 10 WHERE v <= 2");
  EXPECT_EQ(upd, Json::parse(R"({"success": true, "rowcount": 2, "columns": [], "data": []})"));
  // By now the values are 3, 4, 5, 11 and 12. Matching none of them is a success with a count of
  // 0, not a failure.
  Json upd_none = run("UPDATE " + t + " SET v = 0 WHERE v < 0");
  EXPECT_EQ(upd_none["rowcount"], 0);
  // psqlODBC reports the number of rows for a query; SQL Server's driver reports -1.
  Json sel = run("SELECT v FROM " + t);
  EXPECT_EQ(sel["rowcount"], 5);
  // The count stays 5 although no row is handed over, so it cannot be taken from the size of data.
  Json sel_none = run("SELECT v FROM " + t, nullptr, "none");
  EXPECT_EQ(sel_none["rowcount"], 5);
}

TEST_F(ExecuteQuery, ParametersReachTheServerAndEmptyOnesMeanNone) {
  const std::string t = new_table("t text, i bigint, f double precision, b boolean, n integer");
  // One value for each bindable JSON type, with a non-ASCII character in the text. 0.5 is exact in
  // binary, so the double can be compared for equality after its round trip.
  const Json values = Json::array({"caf\xC3\xA9", 42, 0.5, false, nullptr});
  Json r = run("INSERT INTO " + t + " VALUES (?, ?, ?, ?, ?)", values);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  EXPECT_EQ(run("SELECT * FROM " + t)["data"], Json::array({values}));
  // The question mark stands inside a quoted literal and is not a marker. Each of these empty
  // forms must run the statement without parameters and give the literal back unchanged.
  for (const Json& none : {Json(nullptr), Json::array(), Json::object(), Json("")}) {
    Json q = run("SELECT '?' AS mark", none);
    EXPECT_EQ(q["data"], Json::parse(R"([["?"]])")) << none.dump();
  }
}

TEST_F(ExecuteQuery, RefusedRequestsAnswerWithTheFailureObjectAndLog) {
  struct Case {
    ConnectionParams conn;
    Json query;
    Json params;
    Json fetch;
    std::string error;
  };
  const ConnectionParams ok = sql_login();
  // Each copy starts from a working login and loses one member, so the error can only come from
  // that member.
  ConnectionParams no_server = ok, no_database = ok, no_user = ok, no_password = ok;
  no_server.server = nullptr;
  no_database.database = nullptr;
  no_user.username = nullptr;
  no_password.password = nullptr;
  const Case cases[] = {
      {no_server, "SELECT 1", nullptr, "all", "Missing connection parameter: server"},
      {no_database, "SELECT 1", nullptr, "all", "Missing connection parameter: database"},
      {no_user, "SELECT 1", nullptr, "all", "Missing connection parameter: username"},
      {no_password, "SELECT 1", nullptr, "all", "Missing connection parameter: password"},
      {ok, nullptr, nullptr, "all", "The request has no query"},
      {ok, 5, nullptr, "all", "query must be text, not number"},
      {ok, "SELECT 1", nullptr, Json::array({"one"}), "fetch must be text (\"all\", \"one\" or \"none\"), not array"},
      {ok, "SELECT ?", Json::object({{"a", 1}}), "all",
       "params must be an array of values for the \"?\" markers, not object"},
      {ok, "SELECT ?", "x", "all", "params must be an array of values for the \"?\" markers, not string"},
      {ok, "SELECT ?", Json::array({Json::array({1})}), "all",
       "Parameter 1 is an array: only text, numbers, booleans and null can be bound"},
      {ok, "SELECT ?", Json::array({Json::object()}), "all",
       "Parameter 1 is an object: only text, numbers, booleans and null can be bound"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the check below sees exactly the one line that this request
    // logged.
    test::LogCapture log;
    Json r = executor_.execute_query(c.conn, c.query, c.params, c.fetch, false);
    EXPECT_EQ(r, Json({{"success", false}, {"error", c.error}, {"data", Json::array()}, {"columns", Json::array()}}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR - Query execution error: " + c.error});
    // Refused before connecting; only values that fail to bind get as far as a connection.
    if (!c.error.starts_with("Parameter")) {
      EXPECT_EQ(executor_.cached_connection_count(), 0u) << c.error;
    }
  }
}

TEST_F(ExecuteQuery, DriverFailuresCarryTheDiagnosticAndAreLogged) {
  test::LogCapture log;
  Json r = run("SELECT * FROM no_such_table_at_all");
  EXPECT_FALSE(r["success"].get<bool>());
  const std::string error = r["error"];
  // 42P01 is PostgreSQL's code for an undefined table. Only the prefix and the table's name are
  // checked, as the words between them belong to the server and the driver.
  EXPECT_TRUE(error.starts_with("[42P01] (")) << error;
  EXPECT_NE(error.find("no_such_table_at_all"), std::string::npos);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR - Query execution error: " + error});
}

TEST_F(ExecuteQuery, AutocommitIsSetPerRequestOnTheOneCachedConnection) {
  const std::string t = new_table("v integer");
  const std::int64_t pid = backend_pid(sql_login());
  // Asks through the admin connection, so that looking at the session does not itself change its
  // state.
  auto state = [&] { return admin_value("SELECT state FROM pg_stat_activity WHERE pid = ?", Json::array({pid})); };

  // Autocommit on: nothing is left open, though the executor commits nothing itself.
  ASSERT_TRUE(run("INSERT INTO " + t + " VALUES (1)", nullptr, "all", true)["success"].get<bool>());
  // A session with an open transaction would show "idle in transaction" instead.
  EXPECT_EQ(state(), "idle");
  // Another session sees only committed rows, so finding the 1 here proves that it was committed.
  EXPECT_EQ(admin_rows("SELECT v FROM " + t), Json::parse("[[1]]"));
  // Back to autocommit off on the same connection: the request's own commit makes it visible.
  ASSERT_TRUE(run("INSERT INTO " + t + " VALUES (2)")["success"].get<bool>());
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(admin_rows("SELECT v FROM " + t + " ORDER BY v"), Json::parse("[[1], [2]]"));
  // The pid is unchanged after both settings, so autocommit is switched on the connection and does
  // not select another one.
  EXPECT_EQ(backend_pid(sql_login()), pid);
  EXPECT_EQ(executor_.cached_connection_count(), 1u);
}

TEST_F(ExecuteQuery, EveryCacheKeyMemberSelectsItsOwnConnection) {
  // The trusted login ignores username and password, so only the cache key tells them apart.
  ConnectionParams a = windows_login(), b = windows_login(), one = windows_login();
  // With the same username, a and b differ in nothing but the password.
  a.username = b.username = "someone";
  a.password = "first";
  b.password = "second";
  one.use_windows_auth = 1;
  const std::int64_t pa = backend_pid(a);
  // The repeated call shows that an equal key reuses its connection. Without it, different pids
  // below could just mean that nothing is cached.
  EXPECT_EQ(backend_pid(a), pa);
  const std::int64_t pb = backend_pid(b);
  const std::int64_t p1 = backend_pid(one);
  const std::int64_t pw = backend_pid(windows_login());
  // The set drops duplicates, so it has four members only if all the pids differ. The four
  // sessions are open together, so the server cannot have given one pid twice.
  EXPECT_EQ(std::set<std::int64_t>({pa, pb, p1, pw}).size(), 4u);
  EXPECT_EQ(executor_.cached_connection_count(), 4u);
  // Absent username and password count as empty text.
  ConnectionParams empty = windows_login();
  empty.username = empty.password = "";
  EXPECT_EQ(backend_pid(empty), pw);
}

TEST_F(ExecuteQuery, NullWindowsAuthFlagMeansSqlLogin) {
  ConnectionParams conn = sql_login();
  conn.use_windows_auth = nullptr;
  Json r = run_as(conn, "SELECT current_user");
  // The server names the login's user, which shows that a null flag led to the username and
  // password being used.
  EXPECT_EQ(r["data"], Json::array({Json::array({env().user})})) << r.dump();
}

TEST_F(ExecuteQuery, PasswordWithConnectionStringCharactersReachesTheServer) {
  const std::string role = unique_name("odd");
  // In an ODBC connection string a semicolon ends a value and a closing brace inside a braced
  // value must be doubled. The "}}" in the password is two real characters, so each has to be
  // doubled in turn or the server receives one too few.
  const std::string password = " p;a{ss}w}}rd=1 ";
  admin_exec("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'");
  ConnectionParams conn = sql_login();
  conn.username = role;
  conn.password = password;
  Json r = run_as(conn, "SELECT current_user");
  EXPECT_EQ(r["data"], Json::array({Json::array({role})})) << r.dump();
  conn.password = " p;a{ss}w}}rd=1";  // the trailing space counts
  // A wrong password must be refused; otherwise the success above could come from a server that
  // does not check passwords. The changed password is also a different cache key, so the open
  // connection is not reused.
  EXPECT_FALSE(run_as(conn, "SELECT 1")["success"].get<bool>());
  executor_.close_all();
  admin_exec("DROP ROLE " + role);
}

TEST_F(ExecuteQuery, DroppedConnectionIsReplacedWithinTheRequest) {
  const std::int64_t pid = backend_pid(sql_login());
  ASSERT_EQ(admin_value("SELECT pg_terminate_backend(CAST(? AS integer))", Json::array({pid})), true);
  // pg_terminate_backend only signals the session and returns before it has ended. This polls for
  // up to 200 times 50 ms, about 10 seconds, until the pid is gone, so that the next request
  // really meets a dead connection.
  for (int i = 0; i < 200 && !admin_rows("SELECT 1 FROM pg_stat_activity WHERE pid = ?", Json::array({pid})).empty();
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  test::LogCapture log;
  Json r = run_as(sql_login(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  EXPECT_NE(r["data"][0][0], pid);
  // The caller gets a normal answer and nothing is logged about the replacement.
  EXPECT_TRUE(log.lines().empty());
  // The new connection takes the place of the dead one instead of being added beside it.
  EXPECT_EQ(executor_.cached_connection_count(), 1u);
}

// Values with no JSON form are found before the commit, and the statement's work is undone.
TEST_F(ExecuteQuery, ValueWithoutJsonFormFailsAndRollsBack) {
  struct Case {
    const char* type;
    // An SQL literal with its own quotes, pasted into the statement as it stands.
    const char* value;
    const char* kind;
  };
  const Case cases[] = {
      {"numeric(6,2)", "'12.50'", "fixed-point decimal"},
      {"date", "'2024-01-31'", "date"},
      {"time", "'08:00:00'", "time"},
      {"timestamp", "'2024-01-31 08:00:00'", "date-time"},
      {"bytea", "'\\x00ff'", "binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string t = new_table(std::string("id integer, x ") + c.type);
    // RETURNING makes one statement both change the table and produce a row, so the value fails to
    // convert after the insert has already run. The alias shows that the error names the result's
    // column, amount, and not the table's column, x.
    const std::string insert = "INSERT INTO " + t + " VALUES (1, " + c.value + ") RETURNING id, x AS amount";
    test::LogCapture log;
    Json r = run(insert);
    const std::string error = std::string("Column 'amount' holds a ") + c.kind + " value, which has no JSON form";
    EXPECT_EQ(r, Json({{"success", false}, {"error", error}, {"data", Json::array()}, {"columns", Json::array()}}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR - Query execution error: " + error});
    EXPECT_EQ(admin_rows("SELECT id FROM " + t), Json::array()) << "the failed request's insert was kept";

    // NULL in such a column, and fetch "none", answer normally; their work is committed.
    Json null_value = run("INSERT INTO " + t + " VALUES (2, NULL) RETURNING id, x");
    EXPECT_EQ(null_value["data"], Json::parse("[[2, null]]")) << null_value.dump();
    // The same insert that failed above now succeeds, because with "none" the value is never
    // converted.
    Json not_fetched = run(insert, nullptr, "none");
    EXPECT_EQ(not_fetched["data"], Json::array()) << not_fetched.dump();
    EXPECT_EQ(not_fetched["columns"], Json::array({"id", "amount"}));
    // Id 2 comes from the NULL row and id 1 from the unfetched insert. Had the failed insert been
    // left open on the connection, a later commit would have kept it and 1 would appear twice.
    EXPECT_EQ(admin_rows("SELECT id FROM " + t + " ORDER BY id"), Json::parse("[[1], [2]]"));
  }
}

TEST_F(ExecuteQuery, FailedQueryRollsBackItsCachedConnection) {
  const std::string t = new_table("v integer");
  // Puts the connection in the cache first, so that the failing request runs on a session whose
  // pid is known.
  const std::int64_t pid = backend_pid(sql_login());
  // The insert runs, then the text fails: nothing of it may stay open on the cached connection,
  // where the next successful request would otherwise commit it.
  Json r = run("INSERT INTO " + t + " VALUES (1); SELECT * FROM no_such_table_for_rollback");
  ASSERT_FALSE(r["success"].get<bool>());
  EXPECT_EQ(admin_value("SELECT state FROM pg_stat_activity WHERE pid = ?", Json::array({pid})), "idle");
  ASSERT_TRUE(run("INSERT INTO " + t + " VALUES (2)")["success"].get<bool>());
  // A 1 here would mean that the second request's commit had also kept the failed request's
  // insert.
  EXPECT_EQ(admin_rows("SELECT v FROM " + t), Json::parse("[[2]]"));
  // A failed statement costs the transaction but not the connection, which stays cached.
  EXPECT_EQ(backend_pid(sql_login()), pid);
}

}  // namespace
}  // namespace lmc
