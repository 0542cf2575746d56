#include "wire/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "wire/buffer.h"
#include "wire/encoder.h"

namespace lmc {
namespace {

// A result written straight into the reply must read exactly as the same result built as Json
// and encoded: the service compares replies byte for byte, whichever way they were made.
TEST(WireReply, StreamedStatementResultMatchesTheEncodedOne) {
  struct Case {
    std::int64_t rowcount;
    std::vector<std::string_view> columns;
    std::string data;  // the wire form of "data", as the rows are written
    Json data_json;
  };
  const Case cases[] = {
      {-1, {}, "[]", Json::array()},
      {2, {"id", "n\u00e4me"}, R"([[1, "a"], [2, null]])",
       Json::array({Json::array({1, "a"}), Json::array({2, nullptr})})},
      {1, {"x"}, "null", nullptr},
  };
  for (const Case& c : cases) {
    WireBuffer out;
    wire::begin_reply(out, 7);
    wire::begin_statement_result(out, c.rowcount, c.columns);
    out.append(c.data);
    wire::end_statement_result(out);
    wire::end_reply(out);

    Json columns = Json::array();
    for (std::string_view name : c.columns) columns.push_back(name);
    EXPECT_EQ(out.view(), wire::reply(7, wire::statement_result(c.rowcount, columns, c.data_json)));
  }
}

TEST(WireReply, FailureObjectsAndTheirPlaceInAHalfWrittenResult) {
  EXPECT_EQ(wire::reply("x", wire::failure("Caf\u00e9 failed")),
            R"({"id": "x", "response": {"success": false, "error": "Caf\u00e9 failed"}})");
  EXPECT_EQ(encode_wire(wire::query_failure("no")), R"({"success": false, "error": "no", "data": [], "columns": []})");

  WireBuffer out;
  wire::begin_reply(out, make_big_integer("123456789012345678901234567890"));
  const std::size_t start = out.size();
  wire::begin_statement_result(out, 3, std::vector<std::string_view>{"a"});
  out.append("[[1], [2");  // a row cut short by a failure
  wire::replace_with_failure(out, start, wire::query_failure("lost"));
  wire::end_reply(out);
  EXPECT_EQ(out.view(), R"({"id": 123456789012345678901234567890, "response": )"
                        R"({"success": false, "error": "lost", "data": [], "columns": []}})");
}

}  // namespace
}  // namespace lmc
