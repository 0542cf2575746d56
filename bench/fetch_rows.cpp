// Rows per second of a 100,000-row fetch through execute_query as requests run it (rows written
// straight into the reply), against the test database (scripts/test-services). The baseline,
// measured in the same run, is the same statement with fetch "none": the driver still receives
// every row, so the difference is what fetching and encoding the rows costs on top of the
// driver and the server. bench_large_result measures the whole path, WebSocket included.
//
//   eval "$(scripts/test-services start)" && build/<dir>/bench/bench_fetch_rows
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire/buffer.h"
#include "database/sqlserver_executor.h"
#include "test_database.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 100000;
constexpr int kRounds = 7;

double median_seconds(lmc::SQLServerExecutor& db, const lmc::ConnectionParams& conn, const std::string& sql,
                      const char* fetch, std::size_t& bytes_out) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    lmc::WireBuffer reply;
    const auto start = Clock::now();
    db.execute_query_into(reply, conn, sql, nullptr, fetch, false);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!reply.view().starts_with(R"({"success": true)")) {
      std::fprintf(stderr, "query failed: %.300s\n", reply.str().c_str());
      std::exit(1);
    }
    bytes_out = reply.size();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void measure(lmc::SQLServerExecutor& db, const lmc::ConnectionParams& conn, const char* name,
             const std::string& sql) {
  std::size_t bytes = 0, none_bytes = 0;
  const double all = median_seconds(db, conn, sql, "all", bytes);
  const double none = median_seconds(db, conn, sql, "none", none_bytes);
  std::printf("%-28s fetch all: %8.1f ms  %10.0f rows/s (%.1f MB) | fetch none (baseline): %8.1f ms | fetching adds "
              "%5.1f ms (%.0f%% of the request), %.2f us/row\n",
              name, all * 1e3, kRows / all, bytes / 1e6, none * 1e3, (all - none) * 1e3, 100.0 * (all - none) / all,
              (all - none) * 1e6 / kRows);
}

}  // namespace

int main() {
  const auto database = lmc::bench::test_database("bench_fetch_rows");
  if (!database) return 0;
  const lmc::ConnectionParams& conn = *database;
  lmc::SQLServerExecutor db;
  const std::string rows = " FROM generate_series(1, " + std::to_string(kRows) + ") AS i";
  std::printf("%d rows, median of %d rounds\n", kRows, kRounds);
  // Fixed-size columns: bound buffers, a block of rows per fetch.
  measure(db, conn, "int, varchar(32), float, bit",
          "SELECT i, CAST('row ' || i AS varchar(32)) AS label, i * 0.5::float8 AS half, (i % 2 = 0) AS even" + rows);
  // One column too wide for a bound buffer: every value read piecewise.
  measure(db, conn, "int, long text, float, bit",
          "SELECT i, CASE WHEN i = 1 THEN repeat('x', 5000) ELSE 'row ' || i END AS label, i * 0.5::float8 AS half, "
          "(i % 2 = 0) AS even" + rows);
  return 0;
}
