// The ODBC layer against PostgreSQL through the real driver manager and psqlODBC.
#include <gtest/gtest.h>

#include <regex>

#include "database/odbc/odbc.h"
#include "database/odbc/text.h"
#include "database/sqlserver_executor.h"
#include "support/pg_fixture.h"

namespace lmc {
namespace {

using odbc::ValueKind;

class OdbcLayer : public test::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a connection is tried.
    if (IsSkipped() || HasFatalFailure()) return;
    conn_ = std::make_unique<odbc::Connection>();
    // Uses the executor's own connection string, so the layer is tested with the settings that the
    // executor uses.
    conn_->connect(SQLServerExecutor::_build_connection_string(sql_login()), std::chrono::seconds(30), true);
  }

  // Returns the rows of the first result only. The statement is local, so it is gone before the
  // caller uses the connection again.
  Json rows_of(const std::string& sql, const Json& params = nullptr) {
    odbc::Statement stmt(*conn_);
    stmt.execute(sql, params);
    Json rows = Json::array();
    stmt.fetch(rows);
    return rows;
  }

  // Created in SetUp and not with the fixture, so a skipped test never has a connection.
  // Statements are locals of the test bodies and so are destroyed before it.
  std::unique_ptr<odbc::Connection> conn_;
};

TEST_F(OdbcLayer, ColumnsArriveAsTheirValueKinds) {
  struct Case {
    const char* expr;
    ValueKind kind;
    Json value;  // for kinds with a JSON form
  };
  const Case cases[] = {
      {"true", ValueKind::boolean, true},
      {"CAST(-7 AS smallint)", ValueKind::integer, -7},
      {"2147483647", ValueKind::integer, 2147483647},
      {"CAST(-9223372036854775807 AS bigint)", ValueKind::integer, -9223372036854775807LL},
      {"CAST(0.5 AS real)", ValueKind::floating, 0.5},
      {"CAST(1e300 AS double precision)", ValueKind::floating, 1e300},
      {"CAST('abc' AS varchar(10))", ValueKind::text, "abc"},
      {"CAST('x' AS char(3))", ValueKind::text, "x  "},
      {"CAST('long text' AS text)", ValueKind::text, "long text"},
      // A GUID arrives in its text form (psqlODBC writes it in upper case).
      {"CAST('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11' AS uuid)", ValueKind::text, "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"},
      {"CAST(1.25 AS numeric(5,2))", ValueKind::decimal, nullptr},
      {"DATE '2024-02-29'", ValueKind::date, nullptr},
      {"TIME '12:34:56'", ValueKind::time, nullptr},
      {"TIMESTAMP '2024-02-29 12:34:56'", ValueKind::datetime, nullptr},
      {"CAST('\\x0102' AS bytea)", ValueKind::binary, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    odbc::Statement stmt(*conn_);
    stmt.execute(std::string("SELECT ") + c.expr + " AS v");
    ASSERT_EQ(stmt.columns().size(), 1u);
    EXPECT_EQ(stmt.columns()[0].name, "v");
    // The kind is known from the column's description, before any row is fetched.
    EXPECT_EQ(stmt.columns()[0].kind, c.kind) << odbc::kind_name(stmt.columns()[0].kind);
    Json rows = Json::array();
    // Kinds with a JSON form must give the value; the others must throw when fetched, although
    // executing the statement succeeds.
    if (odbc::has_json_form(c.kind)) {
      stmt.fetch(rows);
      EXPECT_EQ(rows, Json::array({Json::array({c.value})}));
    } else {
      try {
        stmt.fetch(rows);
        ADD_FAILURE() << "a value with no JSON form was fetched";
      } catch (const odbc::UnrepresentableValue& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(std::string(e.what()), std::string("Column 'v' holds a ") + odbc::kind_name(c.kind) +
                                             " value, which has no JSON form");
      }
      // A fetch that fails must not leave a partial row in the caller's array.
      EXPECT_TRUE(rows.empty());
    }
  }
}

TEST_F(OdbcLayer, NullsOfEveryKindAreNull) {
  // Bound block (fixed sizes) and piecewise reading (an unbounded text column) both.
  for (const char* tail : {"", ", CAST(NULL AS text)"}) {
    // The tail decides which read path the whole result takes, so the same seven NULLs go through
    // both.
    Json rows = rows_of(std::string("SELECT CAST(NULL AS int), CAST(NULL AS boolean), CAST(NULL AS float8), "
                                    "CAST(NULL AS varchar(5)), CAST(NULL AS numeric), CAST(NULL AS date), "
                                    "CAST(NULL AS bytea)") +
                        tail);
    ASSERT_EQ(rows.size(), 1u);
    // This includes numeric, date and bytea: it is a value that has no JSON form, not the column,
    // so NULL must not throw there.
    for (const auto& v : rows[0]) EXPECT_TRUE(v.is_null()) << tail;
  }
}

TEST_F(OdbcLayer, TextSurvivesBothReadPathsAndChunkBoundaries) {
  // Long texts are read in chunks of 8192 UTF-16 units; put a surrogate pair across a boundary.
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // The 8191 letters leave one unit in the first chunk. The emoji's first half fills it and its
  // second half opens the next chunk, so converting each chunk alone would break the character.
  // The whole text has 8191 + 2 + 1 + 9000 + 1 = 17195 units and therefore needs three chunks.
  const std::string across = std::string(8191, 'a') + emoji + "b" + std::string(9000, 'c') + "\xC3\xA9";
  // Ends exactly where a chunk does, the case in which a reader could lose the last unit or add
  // something after it.
  const std::string exact = std::string(8192, 'x');
  const std::string short_text = "caf\xC3\xA9 " + emoji;
  Json rows = rows_of("SELECT CAST(? AS text), CAST(? AS text), CAST(? AS varchar(20)), CAST(? AS text)",
                      Json::array({across, exact, short_text, ""}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], across);
  EXPECT_EQ(rows[0][1], exact);
  EXPECT_EQ(rows[0][2], short_text);
  // Empty text must stay "" and not turn into null.
  EXPECT_EQ(rows[0][3], "");
  // The same short text through the bound path (no unbounded column in the result).
  EXPECT_EQ(rows_of("SELECT CAST(? AS varchar(20))", Json::array({short_text})), Json::array({Json::array({short_text})}));
}

TEST_F(OdbcLayer, BlocksOfRowsArriveCompleteAndInOrderAcrossPartialFetches) {
  odbc::Statement stmt(*conn_);
  stmt.execute("SELECT i, CAST('row ' || i AS varchar(16)), i * 0.5::float8 FROM generate_series(1, 5000) AS i");
  Json rows = Json::array();
  // The second argument limits how many rows one call appends. Rows that the driver delivered in a
  // block beyond that limit must be kept for the next call: 1 + 1500 + 3499 = 5000.
  ASSERT_EQ(stmt.fetch(rows, 1), 1u);
  ASSERT_EQ(stmt.fetch(rows, 1500), 1500u);
  ASSERT_EQ(stmt.fetch(rows), 3499u);
  // At the end of the result a fetch returns 0 and is not an error.
  EXPECT_EQ(stmt.fetch(rows), 0u);
  ASSERT_EQ(rows.size(), 5000u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row numbers start at 1, so index 0 holds [1, "row 1", 0.5]. A lost, repeated or swapped row
    // would show at its first index. Halves are exact in a double, so equality holds.
    ASSERT_EQ(rows[i], Json::array({i + 1, "row " + std::to_string(i + 1), (i + 1) * 0.5})) << i;
  }
}

TEST_F(OdbcLayer, ParametersOfEveryKindAreBoundInOrder) {
  const std::string table = new_table("t text, i bigint, f double precision, b boolean, n integer");
  // 2^53 + 1 does not survive a trip through a double: integers are bound as integers.
  const Json values = Json::array({"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", 9007199254740993LL, -2.5, true, nullptr});
  odbc::Statement stmt(*conn_);
  stmt.execute("INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?)", values);
  EXPECT_EQ(stmt.row_count(), 1);
  EXPECT_EQ(rows_of("SELECT * FROM " + table), Json::array({values}));
  // The only row has b = true. A false that was bound as true would find it.
  EXPECT_EQ(rows_of("SELECT b FROM " + table + " WHERE b = ?", Json::array({false})), Json::array());
}

TEST_F(OdbcLayer, UnbindableParametersFailBeforeAnythingIsSent) {
  // Positions count from 1. 18446744073709551615 is 2^64 - 1, above the largest signed value 2^63
  // - 1, and must be refused rather than wrapped to -1.
  const std::pair<Json, std::string> cases[] = {
      {Json::array({1, Json::array({1})}), "Parameter 2 is an array"},
      {Json::array({Json::object({{"a", 1}})}), "Parameter 1 is an object"},
      {Json::array({18446744073709551615ULL}), "Parameter 1 is an integer outside the 64-bit signed range"},
      // How the request reader hands over an integer beyond 64 bits.
      {Json::array({Json::binary({'1', '2'}, 0x4c00)}), "Parameter 1 is an integer outside the 64-bit range"},
  };
  for (const auto& [params, text] : cases) {
    odbc::Statement stmt(*conn_);
    try {
      // Most of these cases give fewer values than the two markers. Getting a BindError about the
      // value shows that the values are checked before the statement could fail for another
      // reason.
      stmt.execute("SELECT ?, ?", params);
      ADD_FAILURE() << "bound: " << text;
    } catch (const odbc::BindError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(text)) << e.what();
    }
  }
}

TEST_F(OdbcLayer, FailedCallsCarryTheDriverDiagnostic) {
  odbc::Statement stmt(*conn_);
  try {
    stmt.execute("SELECT * FROM no_such_table_here");
    FAIL() << "executed";
  } catch (const odbc::Error& e) {
    EXPECT_EQ(e.sqlstate(), "42P01");
    // The message is the SQLSTATE in brackets, the driver's native error number in parentheses,
    // then the driver's text.
    EXPECT_TRUE(std::regex_search(e.what(), std::regex(R"(^\[42P01\] \(\d+\) .*no_such_table_here)"))) << e.what();
  }
  // The statement is usable again after the failure.
  stmt.execute("SELECT 1");
  Json rows = Json::array();
  stmt.fetch(rows);
  EXPECT_EQ(rows, Json::array({Json::array({1})}));
}

TEST_F(OdbcLayer, BulkBindsEachColumnInOneTypeThatHoldsItsValues) {
  const std::string table = new_table("seq integer, i bigint, f double precision, t text, b boolean, n text");
  // The type is chosen for a whole column. Column i has only integers and nulls and stays integer,
  // so 2^53 + 1 survives. Column f mixes integers with 2.5 and becomes floating, so 1 arrives as
  // 1.0. Column t mixes text with other types and becomes text: 7 gives "7", 0.25 gives "0.25" and
  // true gives "1". Column n has no value to choose a type from and must still bind.
  const Json rows = Json::array({
      Json::array({1, 10, 1, "x", true, nullptr}),
      Json::array({2, -3, 2.5, 7, false, nullptr}),
      Json::array({3, nullptr, nullptr, 0.25, nullptr, nullptr}),
      Json::array({4, 9007199254740993LL, -1, true, true, nullptr}),
  });
  odbc::Statement stmt(*conn_);
  stmt.execute_bulk("INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?, ?)", rows);
  EXPECT_EQ(rows_of("SELECT i, f, t, b, n FROM " + table + " ORDER BY seq"),
            Json::parse(R"([[10, 1.0, "x", true, null], [-3, 2.5, "7", false, null],
                            [null, null, "0.25", null, null], [9007199254740993, -1.0, "1", true, null]])"));
  // An empty list of rows is not an error and counts as 0 rows.
  EXPECT_EQ(stmt.execute_bulk("INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?, ?)", Json::array()), 0);
}

TEST_F(OdbcLayer, BulkRefusesRowsItCannotBindNamingRowAndColumn) {
  // Rows and columns count from 1, and the first row sets the width that later rows must have. The
  // bad value is never in the first row, so every row has to be checked.
  const std::pair<Json, std::string> cases[] = {
      {Json::parse(R"([[1, "a"], [2, ["x"]]])"), "Row 2, column 2 is an array"},
      {Json::parse(R"([[1, "a"], [{"k": 1}, "b"]])"), "Row 2, column 1 is an object"},
      {Json::parse(R"([[1, "a"], [2]])"), "Row 2 has 1 values, row 1 has 2"},
      {Json::parse(R"([[1, "a"], 5])"), "Row 2 is not an array of values"},
      {Json::parse(R"([[1], [18446744073709551615]])"), "Row 2, column 1 is an integer outside the 64-bit signed range"},
  };
  for (const auto& [rows, text] : cases) {
    odbc::Statement stmt(*conn_);
    try {
      // The last case has one column for two markers, and still the error must be the one about
      // its value.
      stmt.execute_bulk("SELECT ?, ?", rows);
      ADD_FAILURE() << "bound: " << text;
    } catch (const odbc::BindError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(text)) << e.what();
    }
  }
}

TEST_F(OdbcLayer, TransactionsFollowTheAutocommitSwitch) {
  const std::string table = new_table("v integer");
  conn_->set_autocommit(false);
  // The same statement object is used after the rollback, the commit and the switch, so none of
  // them may make it unusable.
  odbc::Statement stmt(*conn_);
  stmt.execute("INSERT INTO " + table + " VALUES (1)");
  conn_->rollback();
  stmt.execute("INSERT INTO " + table + " VALUES (2)");
  conn_->commit();
  stmt.execute("INSERT INTO " + table + " VALUES (3)");
  conn_->set_autocommit(true);  // commits the open transaction
  stmt.execute("INSERT INTO " + table + " VALUES (4)");
  // Value 1 was rolled back, 2 committed, 3 committed by the switch and 4 committed on its own.
  // The admin session sees only what was committed.
  EXPECT_EQ(admin_rows("SELECT v FROM " + table + " ORDER BY v"), Json::parse("[[2], [3], [4]]"));
}

TEST_F(OdbcLayer, DisconnectDiscardsUncommittedWork) {
  const std::string table = new_table("v integer");
  conn_->set_autocommit(false);
  {
    // The inner block ends the statement before its connection is closed.
    odbc::Statement stmt(*conn_);
    stmt.execute("INSERT INTO " + table + " VALUES (1)");
  }
  conn_->disconnect();
  // The insert was never committed, so closing the connection must not keep it.
  EXPECT_EQ(admin_rows("SELECT v FROM " + table), Json::array());
}

TEST(OdbcConnectionClass, OnlyTheConnectionsOwnEndCounts) {
  // Besides the connection codes of class 08, these are PostgreSQL's codes for a session ended by
  // an administrator, a server crash and a server not accepting connections.
  for (const char* state : {"08S01", "08003", "08001", "57P01", "57P02", "57P03"}) {
    EXPECT_TRUE(odbc::connection_class(state)) << state;
  }
  // A cancelled or failed statement leaves the connection usable.
  for (const char* state : {"57014", "HY008", "40001", "42P01", "HYT00", ""}) {
    // 57014, a cancelled query, shares its first two characters with 57P01, so the class alone
    // cannot decide. An empty state, when no code is known, does not count as a lost connection.
    EXPECT_FALSE(odbc::connection_class(state)) << state;
  }
}

TEST_F(OdbcLayer, ACommitAfterTheServerEndedTheSessionIsRefused) {
  const std::string table = new_table("v integer");
  conn_->set_autocommit(false);
  odbc::Statement stmt(*conn_);
  stmt.execute("INSERT INTO " + table + " VALUES (1)");
  // Read through a second statement on the same connection, so it is the pid of the session that
  // holds the open insert.
  const Json pid = rows_of("SELECT pg_backend_pid()")[0][0];
  ASSERT_NO_FATAL_FAILURE(terminate_backend(pid));
  // The client learns of the end only from a call that fails. Until then the connection still
  // looks usable, even though the server has ended the session.
  EXPECT_FALSE(conn_->lost());

  try {
    stmt.execute("SELECT 1");
    ADD_FAILURE() << "a statement on the ended session succeeded";
  } catch (const odbc::Error& e) {
    EXPECT_TRUE(odbc::connection_class(e.sqlstate())) << e.what();
  }
  // The failed statement marks the connection itself, so the loss is still known when another call
  // is made on it.
  EXPECT_TRUE(conn_->lost());
  EXPECT_TRUE(conn_->dead());
  // The commit must throw: reporting success would tell the caller that the insert was kept, when
  // the server has already discarded it.
  EXPECT_THROW(conn_->commit(), odbc::ConnectionLost);
  EXPECT_EQ(admin_rows("SELECT v FROM " + table), Json::array());
}

TEST_F(OdbcLayer, MoreResultsWalksEveryResultOfAText) {
  odbc::Statement stmt(*conn_);
  stmt.execute("SELECT 1; SELECT 2, 3; SELECT 4");
  Json all = Json::array();
  // After execute the first result is already current, so it is read before more_results() moves
  // on. The second result has two columns where the first has one, so the columns must be
  // described again for each result.
  do {
    Json rows = Json::array();
    stmt.fetch(rows);
    all.push_back(rows);
  } while (stmt.more_results());
  EXPECT_EQ(all, Json::parse("[[[1]], [[2, 3]], [[4]]]"));
  stmt.execute("SELECT 1; SELECT 2");
  stmt.drain_results();
  // Draining walks past the unread results, so nothing is left to move to.
  EXPECT_FALSE(stmt.more_results());
}

TEST(OdbcText, Utf16RoundTripAndInvalidInput) {
  // Characters of one, two, three and four UTF-8 bytes, so each encoded length is converted.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(odbc::to_utf16(s), u"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(odbc::to_utf8(odbc::to_utf16(s)), s);
  // The first three characters take one unit each and the last takes two: 1 + 1 + 1 + 2 = 5.
  EXPECT_EQ(odbc::utf16_length(s), 5u);
  // Malformed UTF-8 and unpaired surrogates become U+FFFD rather than failing.
  EXPECT_EQ(odbc::to_utf16("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");
  // 0xD800 is the first half of a pair, but what follows is not a second half. Only the lone half
  // is replaced, and the y after it must survive. The array has no terminator, so its length is
  // passed along.
  const char16_t lone[] = {u'x', 0xD800, u'y'};
  EXPECT_EQ(odbc::to_utf8(std::u16string_view(lone, 3)), "x\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace lmc
