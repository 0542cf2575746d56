#include <gtest/gtest.h>

#include "wire/decoder.h"
#include "database/streamed_result_fixture.h"

namespace lmc {
namespace {

using StreamedResultConcurrency = test::StreamedResult;

// Past its first block, a large result is written by a second thread while the driver fills the
// next block (and the concurrency stage runs this under ThreadSanitizer): rows stay in order,
// none lost or doubled, and a failure on the writer's side stops the fetching.
TEST_F(StreamedResultConcurrency, RowsAreWrittenInOrderWhileTheNextBlockIsFetched) {
  const std::string sql =
      "SELECT i, CAST('row ' || i AS varchar(20)) AS name, i * 0.1::float8 AS f FROM generate_series(1, 20000) AS i";
  const Json rows = parse_json(streamed(sql))["data"];
  ASSERT_EQ(rows.size(), 20000u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i][0], i + 1) << "row " << i;
  }
  const std::string nan_late =
      "SELECT i, CASE WHEN i = 15000 THEN 'NaN'::float8 ELSE i END AS f FROM generate_series(1, 20000) AS i";
  EXPECT_EQ(streamed(nan_late), R"({"success": false, "error": "floating-point NaN has no JSON form", "data": [], "columns": []})");
}

}  // namespace
}  // namespace lmc
