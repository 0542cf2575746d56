// The floor for a large result: the same statement through the same driver, fetched into bound
// column arrays a block of rows at a time, every value thrown away. Nothing of the connector is
// linked in, so its time and peak memory are the driver's own.
//
//   bench_bare_fetch CONNECTION_STRING QUERY
//
// Prints one line: "rows=N seconds=S release_seconds=R base_kib=B peak_kib=K" (S from the
// execution to the commit after the last fetch; R what releasing the statement takes after that,
// not counted in S; B this process's VmRSS when connected, before the execution; K its VmHWM).
// Run by bench_large_result; usable alone.
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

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

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

struct Column {
  SQLSMALLINT c_type = SQL_C_CHAR;
  SQLLEN element = 0;
  std::vector<unsigned char> data;
  std::vector<SQLLEN> indicators;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONNECTION_STRING QUERY\n", argv[0]);
    return 2;
  }
  constexpr SQLULEN kBlockRows = 1024;
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT stmt;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  check(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(argv[1]), SQL_NTS, nullptr, 0, nullptr,
                         SQL_DRIVER_NOPROMPT),
        SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
  SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);

  const long base_kib = status_kib("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  check(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(argv[2]), SQL_NTS), SQL_HANDLE_STMT, stmt, "SQLExecDirect");
  SQLSMALLINT ncols = 0;
  SQLNumResultCols(stmt, &ncols);
  std::vector<Column> cols(static_cast<std::size_t>(ncols));
  for (SQLUSMALLINT i = 0; i < static_cast<SQLUSMALLINT>(ncols); ++i) {
    SQLSMALLINT type = 0, digits = 0, nullable = 0, name_len = 0;
    SQLULEN size = 0;
    SQLCHAR name[256];
    SQLDescribeCol(stmt, i + 1, name, sizeof name, &name_len, &type, &size, &digits, &nullable);
    Column& c = cols[i];
    switch (type) {
      case SQL_BIT: c.c_type = SQL_C_BIT, c.element = 1; break;
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT: c.c_type = SQL_C_SBIGINT, c.element = 8; break;
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE: c.c_type = SQL_C_DOUBLE, c.element = 8; break;
      default:
        // Text, as wide characters, at the size the driver describes (an unbounded text at the
        // longest value the driver will hand over in one piece).
        c.c_type = SQL_C_WCHAR;
        c.element = static_cast<SQLLEN>(((size == 0 || size > 8000) ? 8000 : size) + 1) * 2;
    }
    c.data.resize(kBlockRows * static_cast<std::size_t>(c.element));
    c.indicators.resize(kBlockRows);
    check(SQLBindCol(stmt, i + 1, c.c_type, c.data.data(), c.element, c.indicators.data()), SQL_HANDLE_STMT, stmt,
          "SQLBindCol");
  }
  SQLULEN fetched = 0;
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kBlockRows), 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  unsigned long long rows = 0;
  for (;;) {
    const SQLRETURN rc = SQLFetch(stmt);
    if (rc == SQL_NO_DATA) break;
    check(rc, SQL_HANDLE_STMT, stmt, "SQLFetch");
    rows += fetched;
  }
  SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
  const auto fetched_all = std::chrono::steady_clock::now();
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  const auto released = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(fetched_all - start).count();
  const double release_seconds = std::chrono::duration<double>(released - fetched_all).count();
  std::printf("rows=%llu seconds=%.4f release_seconds=%.4f base_kib=%ld peak_kib=%ld\n", rows, seconds,
              release_seconds, base_kib, status_kib("VmHWM:"));
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return 0;
}
