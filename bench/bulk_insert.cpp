// Rows per second of a bulk insert through execute_many, against the test database
// (scripts/test-services). The baseline, measured in the same run, is the same rows written by
// one execute_query each, the round trip per row that the array execution exists to avoid.
//
//   eval "$(scripts/test-services start)" && build/<dir>/bench/bench_bulk_insert
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "database/sqlserver_executor.h"
#include "test_database.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 10000;
// Must not exceed kRows, because the baseline takes its parameters from the first entries of the
// same rows array.
constexpr int kBaselineRows = 2000;
constexpr int kRounds = 5;

[[noreturn]] void fail(const char* what, const lmc::Json& r) {
  std::fprintf(stderr, "%s failed: %s\n", what, r.dump().c_str());
  std::exit(1);
}

}  // namespace

int main() {
  const auto database = lmc::bench::test_database("bench_bulk_insert");
  if (!database) return 0;
  const lmc::ConnectionParams& conn = *database;
  lmc::SQLServerExecutor db;
  // The process id keeps runs going on at the same time from sharing a table.
  const std::string table = "bench_bulk_" + std::to_string(::getpid());
  // A failed statement is reported in the returned JSON, so success is checked here and the first
  // failure ends the program.
  auto exec = [&](const std::string& sql) {
    const lmc::Json r = db.execute_query(conn, sql, nullptr, "none", false);
    if (!r["success"].get<bool>()) fail(sql.c_str(), r);
  };
  exec("CREATE TABLE " + table + " (id integer, label varchar(32), half double precision)");
  const std::string insert = "INSERT INTO " + table + " VALUES (?, ?, ?)";

  // Built before any clock starts. Row 3, for example, is [3, "row 3", 1.5], in the order of the
  // three placeholders.
  lmc::Json rows = lmc::Json::array();
  for (int i = 0; i < kRows; ++i) rows.push_back({i, "row " + std::to_string(i), i * 0.5});

  std::vector<double> bulk;
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts from an empty table, and emptying it stays outside the timed span.
    exec("TRUNCATE " + table);
    const auto start = Clock::now();
    const lmc::Json r = db.execute_many(conn, insert, rows, false);
    bulk.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!r["success"].get<bool>()) fail("execute_many", r);
  }
  // With five rounds the index is 5 / 2 = 2, the third fastest. A median of 0.5 s would give 10000
  // / 0.5 = 20000 rows/s.
  std::sort(bulk.begin(), bulk.end());
  const double bulk_rate = kRows / bulk[bulk.size() / 2];

  exec("TRUNCATE " + table);
  const auto start = Clock::now();
  for (int i = 0; i < kBaselineRows; ++i) {
    const lmc::Json r = db.execute_query(conn, insert, rows[static_cast<std::size_t>(i)], "none", false);
    if (!r["success"].get<bool>()) fail("execute_query", r);
  }
  // Divided by its own row count, so the two rates compare although the baseline writes fewer
  // rows.
  const double single_rate = kBaselineRows / std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("execute_many, %d rows (median of %d): %10.0f rows/s\n", kRows, kRounds, bulk_rate);
  std::printf("execute_query, one per row (%d rows):  %10.0f rows/s (baseline)\n", kBaselineRows, single_rate);
  std::printf("bulk / baseline: %.1fx\n", bulk_rate / single_rate);
  exec("DROP TABLE " + table);
  return 0;
}
