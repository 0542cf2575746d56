// Results written straight from the driver into the reply, against the real test database: the
// bytes must be exactly those of the result object encoded by the wire rules, for every column
// kind, through both read paths (bound row blocks, and texts read in chunks).
#include <gtest/gtest.h>

#include "wire/buffer.h"
#include "wire/encoder.h"
#include "cloud_link/request_dispatcher.h"
#include "cloud_link/site_policy.h"
#include "database/sqlserver_executor.h"
#include "support/log_capture.h"
#include "support/pg_fixture.h"
#include "database/streamed_result_fixture.h"

namespace lmc {
namespace {

using test::StreamedResult;

// `bound` runs through the row blocks; the same columns with one unbounded text column added
// make the whole result go through the chunked reader.
TEST_F(StreamedResult, EveryColumnKindIsWrittenAsTheWireRulesGive) {
  const std::string escapes =
      "chr(34) || chr(92) || '/' || chr(8) || chr(12) || chr(10) || chr(13) || chr(9) || chr(1) || chr(31) || "
      "chr(127) || ' caf' || chr(233) || ' ' || chr(8364) || chr(65535) || chr(128512)";
  struct Case {
    const char* name;
    std::string sql;
    const char* fetch;
    const char* wire;  // the result object's bytes for the bound form
  };
  const Case cases[] = {
      {"integers beyond 32 bits",
       "SELECT CAST(4294967296 AS bigint) AS a, CAST(-9223372036854775808 AS bigint) AS b, CAST(-7 AS smallint) AS c",
       "all",
       R"({"success": true, "rowcount": 1, "columns": ["a", "b", "c"], "data": [[4294967296, -9223372036854775808, -7]]})"},
      {"floats needing 17 digits and both forms",
       "SELECT 0.1::float8 + 0.2::float8 AS a, 1e16::float8 AS b, 1e-5::float8 AS c, -0.0::float8 AS d, "
       "CAST(0.1 AS real) AS e, 1.7976931348623157e308::float8 AS f, 100::float8 AS g",
       "all",
       R"({"success": true, "rowcount": 1, "columns": ["a", "b", "c", "d", "e", "f", "g"], )"
       R"("data": [[0.30000000000000004, 1e+16, 1e-05, -0.0, 0.1, 1.7976931348623157e+308, 100.0]]})"},
      {"text with every escape class and non-ASCII",
       "SELECT CAST(" + escapes + " AS varchar(40)) AS t, CAST('' AS varchar(3)) AS empty",
       "all",
       R"({"success": true, "rowcount": 1, "columns": ["t", "empty"], )"
       R"("data": [["\"\\/\b\f\n\r\t\u0001\u001f\u007f caf\u00e9 \u20ac\uffff\ud83d\ude00", ""]]})"},
      {"column names are texts too",
       "SELECT 1 AS \"na\u00efve \"\"q\"\"\"",
       "all",
       R"({"success": true, "rowcount": 1, "columns": ["na\u00efve \"q\""], "data": [[1]]})"},
      {"nulls and booleans",
       "SELECT true AS t, false AS f, CAST(NULL AS boolean) AS nb, CAST(NULL AS int) AS ni, CAST(NULL AS float8) AS nf, "
       "CAST(NULL AS varchar(5)) AS nt, CAST(NULL AS numeric) AS nd, CAST(NULL AS date) AS ndt",
       "all",
       R"({"success": true, "rowcount": 1, "columns": ["t", "f", "nb", "ni", "nf", "nt", "nd", "ndt"], )"
       R"("data": [[true, false, null, null, null, null, null, null]]})"},
      {"empty result", "SELECT 1 AS n WHERE false", "all",
       R"({"success": true, "rowcount": 0, "columns": ["n"], "data": []})"},
      {"empty result, fetch one", "SELECT 1 AS n WHERE false", "one",
       R"({"success": true, "rowcount": 0, "columns": ["n"], "data": null})"},
      {"fetch one of several", "SELECT i AS n FROM generate_series(7, 9) AS i", "one",
       R"({"success": true, "rowcount": 3, "columns": ["n"], "data": [7]})"},
      {"fetch none", "SELECT i AS n FROM generate_series(7, 9) AS i", "none",
       R"({"success": true, "rowcount": 3, "columns": ["n"], "data": []})"},
      {"several rows", "SELECT i AS n, i > 1 AS b FROM generate_series(1, 3) AS i", "all",
       R"({"success": true, "rowcount": 3, "columns": ["n", "b"], "data": [[1, false], [2, true], [3, true]]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamed(c.sql, c.fetch), c.wire);
    // The same through the Json result and the encoder: both forms agree, byte for byte.
    EXPECT_EQ(streamed(c.sql, c.fetch),
              encode_wire(database_.execute_query(sql_login(), c.sql, nullptr, c.fetch, false)));
    // Through the chunked reader: an unbounded text column (its value empty) on each row.
    const std::string chunked = "SELECT *, CAST('' AS text) AS long_text FROM (" + c.sql + ") AS q";
    const std::string got = streamed(chunked, c.fetch);
    EXPECT_EQ(got, encode_wire(database_.execute_query(sql_login(), chunked, nullptr, c.fetch, false)));
    Json expected = Json::parse(c.wire);
    expected["columns"].push_back("long_text");
    if (expected["data"].is_array()) {
      if (std::string(c.fetch) == "one") {
        expected["data"].push_back("");
      } else if (std::string(c.fetch) == "all") {
        for (auto& r : expected["data"]) r.push_back("");
      }
    }
    EXPECT_EQ(parse_json(got), parse_json(encode_wire(expected)));
  }
}

TEST_F(StreamedResult, LongTextsAndManyRowsCrossChunkAndBlockBoundaries) {
  // Chunks of the long-text reader hold 8192 UTF-16 units: put a surrogate pair across one.
  const std::string across = std::string(8191, 'a') + "\xF0\x9F\x98\x80" + std::string(9000, '"') + "\xC3\xA9";
  const std::string text = streamed("SELECT CAST(? AS text) AS t", "all", Json::array({across}));
  EXPECT_EQ(text, R"({"success": true, "rowcount": 1, "columns": ["t"], "data": [[)" + encode_wire(Json(across)) + "]]}");
  // More rows than one bound block holds, and than one chunked row.
  for (const char* type : {"varchar(20)", "text"}) {
    SCOPED_TRACE(type);
    const std::string sql = std::string("SELECT i, CAST('row ' || i AS ") + type + "), i * 0.1::float8, i % 3 = 0 " +
                            "FROM generate_series(1, 5000) AS i";
    EXPECT_EQ(streamed(sql), encode_wire(database_.execute_query(sql_login(), sql, nullptr, "all", false)));
  }
  // Every value at the longest wire form its column allows (a text full of six-byte escapes, the
  // longest integer and float), row after row: each row must stay within the room it reserves.
  const std::string widest =
      "SELECT CAST(repeat(chr(1), 8) AS varchar(8)) AS t, CAST(-9223372036854775808 AS bigint) AS i, "
      "-2.2250738585072014e-308::float8 AS f, false AS b, CAST(repeat(chr(1), 1024) AS text) AS l "
      "FROM generate_series(1, 300) AS i";
  const std::string got = streamed(widest);
  EXPECT_EQ(got, encode_wire(database_.execute_query(sql_login(), widest, nullptr, "all", false)));
  EXPECT_NE(got.find(R"([["\u0001\u0001\u0001\u0001\u0001\u0001\u0001\u0001", -9223372036854775808, )"
                     R"(-2.2250738585072014e-308, false, "\u0001)"),
            std::string::npos);
}

TEST_F(StreamedResult, TransactionStatementsAreStreamedAlike) {
  const Json begun = database_.begin_transaction(sql_login());
  ASSERT_TRUE(begun["success"].get<bool>()) << begun.dump();
  const Json id = begun["transaction_id"];
  const std::string sql = "SELECT i, 'v' || i AS label FROM generate_series(1, 3) AS i";
  WireBuffer out;
  database_.execute_in_transaction_into(out, id, sql, nullptr, "all");
  EXPECT_EQ(out.str(), R"({"success": true, "rowcount": 3, "columns": ["i", "label"], "data": [[1, "v1"], [2, "v2"], [3, "v3"]]})");
  WireBuffer missing;
  database_.execute_in_transaction_into(missing, "no-such-id", sql, nullptr, "all");
  EXPECT_EQ(missing.str(), R"({"success": false, "error": "Transaction not found or expired"})");
  EXPECT_TRUE(database_.rollback_transaction(id)["success"].get<bool>());
}

// The statement and the pooled connection are let go only after the reply is handed on, and the
// work is committed before that, also with rows of the result left unread.
TEST_F(StreamedResult, WorkIsCommittedBeforeTheStatementIsLetGoAfterTheReply) {
  const std::string t = new_table("v integer");
  for (const char* fetch : {"one", "all"}) {
    SCOPED_TRACE(fetch);
    admin_exec("DELETE FROM " + t);
    WireBuffer out;
    Leftovers leftovers;
    database_.execute_query_into(out, sql_login(), "INSERT INTO " + t + " SELECT generate_series(1, 3) RETURNING v",
                                 nullptr, fetch, false, leftovers);
    EXPECT_EQ(out.str(), std::string(R"({"success": true, "rowcount": 3, "columns": ["v"], "data": )") +
                             (std::string(fetch) == "one" ? "[1]}" : "[[1], [2], [3]]}"));
    EXPECT_EQ(admin_value("SELECT count(*) FROM " + t), 3) << "not committed while the statement was held";
    leftovers.release();
    // The connection went back to the cache and serves the next request.
    EXPECT_EQ(database_.cached_connection_count(), 1u);
    EXPECT_EQ(streamed("SELECT 2 AS n"), R"({"success": true, "rowcount": 1, "columns": ["n"], "data": [[2]]})");
  }
}

// A value with no wire form is met while the reply is being written, before the commit: the work
// is rolled back, the half-built reply dropped, and the failure object answered with the
// request's id.
TEST_F(StreamedResult, ValueWithoutWireFormLateInTheResultRollsBackAndAnswersTheFailure) {
  struct Case {
    const char* name;
    std::string select;
    std::string error;
  };
  const Case cases[] = {
      {"a decimal in the millionth row",
       "SELECT i, CASE WHEN i = 1000000 THEN 1.5 END AS amount FROM generate_series(1, 1000000) AS i",
       "Column 'amount' holds a fixed-point decimal value, which has no JSON form"},
      {"NaN among floats", "SELECT i, CASE WHEN i = 3 THEN 'NaN'::float8 ELSE i END AS ratio FROM generate_series(1, 5) AS i",
       "floating-point NaN has no JSON form"},
      // Past the first block, where rows are written by a second thread while the next are fetched.
      {"NaN among floats, blocks later",
       "SELECT i, CASE WHEN i = 4000 THEN 'NaN'::float8 ELSE i END AS ratio FROM generate_series(1, 5000) AS i",
       "floating-point NaN has no JSON form"},
  };
  RequestDispatcher dispatcher(database_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = new_table("v integer");
    const std::string sql = "WITH ins AS (INSERT INTO " + t + " VALUES (1) RETURNING v) SELECT q.* FROM (" + c.select +
                            ") AS q, ins";
    Json request = {{"id", 7}, {"action", "execute_query"}};
    const ConnectionParams login = sql_login();
    request["params"] = {{"server", login.server},     {"database", login.database}, {"use_windows_auth", false},
                         {"username", login.username}, {"password", login.password}, {"query", sql}};
    test::LogCapture log;
    const auto reply = dispatcher.handle_message(encode_wire(request), MessageKind::text);
    EXPECT_EQ(reply, R"({"id": 7, "response": {"success": false, "error": ")" + c.error +
                         R"(", "data": [], "columns": []}})");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR - Query execution error: " + c.error});
    EXPECT_EQ(admin_rows("SELECT v FROM " + t), Json::array()) << "the failed request's insert was kept";
  }
  // The half-built reply gives its memory back, not only its length.
  WireBuffer out;
  database_.execute_query_into(out, sql_login(), cases[0].select, nullptr, "all", false);
  EXPECT_LT(out.capacity(), 4096u);
}

// A site policy's max_reply_bytes: the reply is cut off as soon as it would pass the limit, and
// the work goes as it does for a value without a wire form (rolled back, the failure answered),
// while a reply of exactly the limit is sent as it is.
TEST_F(StreamedResult, ReplyPastThePolicysLimitIsDroppedAndItsWorkRolledBack) {
  const std::string t = new_table("v integer");
  const auto request = [&](int id, const std::string& action, Json params) {
    return encode_wire(Json{{"id", id}, {"action", action}, {"params", with_sql_login(std::move(params))}});
  };
  const auto limited = [](std::size_t bytes) {
    return std::make_shared<const SitePolicy>(
        SitePolicy::parse("{\"max_reply_bytes\": " + std::to_string(bytes) + "}", "/etc/site/policy.json"));
  };
  const auto refusal = [](std::size_t bytes) {
    return "The reply would be larger than max_reply_bytes (" + std::to_string(bytes) +
           " bytes) of the site policy (/etc/site/policy.json); ask for fewer rows, or raise max_reply_bytes in the "
           "policy file";
  };

  // The boundary, on a reply measured without a policy.
  const std::string rows = request(1, "execute_query", {{"query", "SELECT i FROM generate_series(1, 500) AS i"}});
  const std::string whole = *RequestDispatcher(database_).handle_message(rows, MessageKind::text);
  EXPECT_EQ(RequestDispatcher(database_, limited(whole.size())).handle_message(rows, MessageKind::text), whole);
  EXPECT_EQ(RequestDispatcher(database_, limited(whole.size() - 1)).handle_message(rows, MessageKind::text),
            R"({"id": 1, "response": {"success": false, "error": )" + encode_wire(Json(refusal(whole.size() - 1))) +
                R"(, "data": [], "columns": []}})");

  // A large result that inserts as it answers: rolled back, and the connection serves on.
  RequestDispatcher dispatcher(database_, limited(1 << 20));
  test::LogCapture log;
  const std::string inserting = "WITH ins AS (INSERT INTO " + t + " VALUES (1) RETURNING v) SELECT g, repeat('x', 100) "
                                "FROM generate_series(1, 200000) AS g, ins";
  EXPECT_EQ(dispatcher.handle_message(request(2, "execute_query", {{"query", inserting}}), MessageKind::text),
            R"({"id": 2, "response": {"success": false, "error": )" + encode_wire(Json(refusal(1 << 20))) +
                R"(, "data": [], "columns": []}})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR - Query execution error: " + refusal(1 << 20)});
  EXPECT_EQ(admin_rows("SELECT v FROM " + t), Json::array()) << "the refused request's insert was kept";
  EXPECT_EQ(dispatcher.handle_message(request(3, "execute_query", {{"query", "SELECT 3 AS n"}}), MessageKind::text),
            R"({"id": 3, "response": {"success": true, "rowcount": 1, "columns": ["n"], "data": [[3]]}})");

  // An action whose result is built whole is held to the limit when it is written.
  const std::string batch = request(4, "execute_batch", {{"operations", Json::array({Json{{"query", "SELECT 1"}}})}});
  EXPECT_EQ(RequestDispatcher(database_, limited(40)).handle_message(batch, MessageKind::text),
            R"({"id": 4, "response": {"success": false, "error": )" + encode_wire(Json(refusal(40))) + "}}");
}

}  // namespace
}  // namespace lmc
