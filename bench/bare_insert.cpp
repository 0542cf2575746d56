// The floor for a bulk insert: the rows that bench_bulk_insert sends through execute_many,
// inserted through the same driver by one array-bound execution, with nothing of the connector
// linked in, so its time is the driver's and the server's own.
//
//   bench_bare_insert CONNECTION_STRING TABLE ROWS [--direct]
//
// TABLE must exist with four columns taking an integer, a float, a text of up to 20 characters
// and a boolean (e.g. integer, double precision, varchar(20), boolean); ROWS rows are added to
// it, nothing is removed. Row i (from 0) is (i, i * 0.5, "customer <i>", i is even).
//
// What execute_many does at the driver, done the same way: autocommit off, the values bound
// column-wise in the C and SQL types the connector binds these values in (64-bit integers,
// doubles, UTF-16 text sized to the widest value, bits), all ROWS in one parameter array (the
// connector does not split a request's rows), executed once, committed once. The statement is
// prepared and executed (SQLPrepareW + SQLExecute); --direct runs it as the connector does,
// by SQLExecDirectW, to show what that choice costs.
//
// Prints one line: "rows=N seconds=S connect_seconds=C fill_seconds=F rowcount=R" (S from the
// preparation, or the direct execution, to the end of the commit; C what connecting took; F what
// laying the values out in the arrays took, before S; R the driver's row count).
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(SQLSMALLINT type, SQLHANDLE h, const char* what) {
  SQLCHAR state[6] = {0}, text[1024] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLGetDiagRec(type, h, 1, state, &native, text, sizeof text, &len);
  std::fprintf(stderr, "%s failed: [%s] %s\n", what, state, text);
  std::exit(1);
}

void check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h, const char* what) {
  if (!SQL_SUCCEEDED(rc)) fail(type, h, what);
}

// ASCII only: the statement and the generated texts need no more.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool direct = argc == 5 && std::strcmp(argv[4], "--direct") == 0;
  if (argc != 4 && !direct) {
    std::fprintf(stderr, "usage: %s CONNECTION_STRING TABLE ROWS [--direct]\n", argv[0]);
    return 2;
  }
  const long parsed = std::atol(argv[3]);
  if (parsed < 1) {
    std::fprintf(stderr, "ROWS must be a positive number\n");
    return 2;
  }
  const auto rows = static_cast<std::size_t>(parsed);
  // The table's name goes into the statement's text: a plain (optionally schema-qualified) name only.
  for (const char* c = argv[2]; *c; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '_' && *c != '.') {
      std::fprintf(stderr, "TABLE must be a plain name (letters, digits, '_', '.')\n");
      return 2;
    }
  }

  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT stmt;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  const auto connecting = Clock::now();
  check(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(argv[1]), SQL_NTS, nullptr, 0, nullptr,
                         SQL_DRIVER_NOPROMPT),
        SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
  SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  const auto connected = Clock::now();

  // The values, column by column, as the connector lays out the rows of a request.
  const auto filling = Clock::now();
  std::vector<SQLBIGINT> ids(rows);
  std::vector<double> amounts(rows);
  std::vector<SQLCHAR> actives(rows);
  std::vector<SQLLEN> fixed_ind(rows), bit_ind(rows), name_ind(rows);
  std::size_t widest = 0;
  for (std::size_t i = 0; i < rows; ++i) widest = std::max(widest, 9 + std::to_string(i).size());
  const auto name_element = static_cast<SQLLEN>((widest + 1) * sizeof(char16_t));
  std::vector<char16_t> names(rows * (widest + 1), u'\0');
  for (std::size_t i = 0; i < rows; ++i) {
    ids[i] = static_cast<SQLBIGINT>(i);
    amounts[i] = static_cast<double>(i) * 0.5;
    actives[i] = i % 2 == 0 ? 1 : 0;
    const std::string name = "customer " + std::to_string(i);
    for (std::size_t k = 0; k < name.size(); ++k) names[i * (widest + 1) + k] = static_cast<char16_t>(name[k]);
    fixed_ind[i] = 8;
    bit_ind[i] = 1;
    name_ind[i] = static_cast<SQLLEN>(name.size() * sizeof(char16_t));
  }
  const auto filled = Clock::now();

  std::vector<SQLUSMALLINT> status(rows, SQL_PARAM_UNUSED);
  SQLULEN processed = 0;
  check(SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0),
        SQL_HANDLE_STMT, stmt, "SQLSetStmtAttr(SQL_ATTR_PARAM_BIND_TYPE)");
  check(SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(rows)), 0),
        SQL_HANDLE_STMT, stmt, "SQLSetStmtAttr(SQL_ATTR_PARAMSET_SIZE)");
  SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
  check(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, ids.data(), 8, fixed_ind.data()),
        SQL_HANDLE_STMT, stmt, "SQLBindParameter(1)");
  check(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, amounts.data(), 8,
                         fixed_ind.data()),
        SQL_HANDLE_STMT, stmt, "SQLBindParameter(2)");
  check(SQLBindParameter(stmt, 3, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, widest, 0, names.data(), name_element,
                         name_ind.data()),
        SQL_HANDLE_STMT, stmt, "SQLBindParameter(3)");
  check(SQLBindParameter(stmt, 4, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, actives.data(), 1, bit_ind.data()),
        SQL_HANDLE_STMT, stmt, "SQLBindParameter(4)");

  std::u16string sql = wide(std::string("INSERT INTO ") + argv[2] + " VALUES (?, ?, ?, ?)");
  auto* text = reinterpret_cast<SQLWCHAR*>(sql.data());
  const auto text_len = static_cast<SQLINTEGER>(sql.size());
  const auto start = Clock::now();
  if (direct) {
    check(SQLExecDirectW(stmt, text, text_len), SQL_HANDLE_STMT, stmt, "SQLExecDirectW");
  } else {
    check(SQLPrepareW(stmt, text, text_len), SQL_HANDLE_STMT, stmt, "SQLPrepareW");
    check(SQLExecute(stmt), SQL_HANDLE_STMT, stmt, "SQLExecute");
  }
  for (SQLULEN i = 0; i < processed && i < rows; ++i) {
    if (status[i] == SQL_PARAM_ERROR) fail(SQL_HANDLE_STMT, stmt, "row");
  }
  SQLLEN rowcount = -1;
  SQLRowCount(stmt, &rowcount);
  check(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_HANDLE_DBC, dbc, "SQLEndTran");
  const auto committed = Clock::now();

  std::printf("rows=%zu seconds=%.4f connect_seconds=%.4f fill_seconds=%.4f rowcount=%ld\n", rows,
              seconds_between(start, committed), seconds_between(connecting, connected),
              seconds_between(filling, filled), static_cast<long>(rowcount));
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return 0;
}
