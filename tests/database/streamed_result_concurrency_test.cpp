#include <gtest/gtest.h>

#include <algorithm>

#include "wire/decoder.h"
#include "wire/encoder.h"
#include "database/streamed_result_fixture.h"

namespace lmc {
namespace {

using StreamedResultConcurrency = test::StreamedResult;

// Past its first block, a large result is read by two threads in turn, one writing its block
// while the other has the driver fill the next (and the concurrency stage runs this under
// ThreadSanitizer): rows stay in order, none lost or doubled, and a value that fails while its
// block is written stops the fetching on both.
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

// Unbounded texts are read by the same two threads. A block where one outgrew the room it is
// bound with keeps the statement until it is written, since that value is read again from its
// row: the other thread must not fetch over it. Long values fall in several blocks past the
// first, in runs and alone, and the bytes must be those of the encoder.
TEST_F(StreamedResultConcurrency, LongTextsOutgrowingTheirRoomKeepTheirPlaceAmongOverlappedBlocks) {
  const std::string sql =
      "SELECT i, CASE WHEN i % 1999 = 0 OR i BETWEEN 7000 AND 7003 THEN repeat(chr(233) || 'x', 700 + i % 5000) "
      "ELSE 'row ' || i END AS t, i % 2 = 0 AS even FROM generate_series(1, 12000) AS i";
  const std::string got = streamed(sql);
  const std::string expected = encode_wire(database_.execute_query(sql_login(), sql, nullptr, "all", false));
  // Where they part, not the megabytes of both.
  const auto at = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "first difference at byte " << at << ": " << got.substr(at, 200);
  const Json rows = parse_json(got)["data"];
  ASSERT_EQ(rows.size(), 12000u);
  EXPECT_EQ(rows[7001][1].get<std::string>().size(), 3u * (700 + 7002 % 5000));
  EXPECT_EQ(rows[7999][1], "row 8000");
}

}  // namespace
}  // namespace lmc
