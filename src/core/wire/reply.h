#pragma once
// The shapes every reply is built from, so that each is written in one place:
//   - the envelope {"id": <id>, "response": <result object>};
//   - the result objects: {"success": true, ...}, the failure {"success": false, "error": ...},
//     the failure of a query (with empty data and columns) and the result of one statement.
// Built as Json where the operation assembles its answer, or written straight into the reply
// where rows are written as they are fetched; both give the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/json.h"

namespace lmc {
class WireBuffer;
}

namespace lmc::wire {

// {"id": <id>, "response": <response>} in wire form. WireError when either has no wire form.
std::string reply(const Json& id, const Json& response);
// The envelope around a result object written in between.
void begin_reply(WireBuffer& out, const Json& id);
void end_reply(WireBuffer& out);

// {"success": true}, for the operation to add its members to.
Json success();
// {"success": false, "error": <error>}: the failure object every operation answers with.
Json failure(std::string_view error);
// The failure of a statement that answers rows: the failure object with "data": [] and
// "columns": [].
Json query_failure(std::string_view error);

// {"success": true, "rowcount": <rowcount>, "columns": <columns>, "data": <data>}.
Json statement_result(std::int64_t rowcount, Json columns, Json data);
// The same object in wire form: begin_statement_result writes everything up to the value of
// "data", which the caller writes, and end_statement_result closes it.
void begin_statement_result(WireBuffer& out, std::int64_t rowcount, std::span<const std::string_view> columns);
void end_statement_result(WireBuffer& out);
// The rows of the statement result last written on this thread (for one without a result set,
// the rows it affected), told by its writer: the request's record reports them without reading
// back a reply that can be the size of a large result.
void note_result_rows(std::int64_t rows) noexcept;
std::int64_t last_result_rows() noexcept;

// Cuts `out` back to `start`, dropping the part of a result written there, and writes
// `failure_object` in its place.
void replace_with_failure(WireBuffer& out, std::size_t start, const Json& failure_object);

}  // namespace lmc::wire
