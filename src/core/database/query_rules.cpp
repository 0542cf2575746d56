#include "database/query_rules.h"

#include <string_view>
#include <vector>

#include "wire/buffer.h"
#include "wire/reply.h"

namespace lmc::query_rules {

const char* error_text(const std::exception& e) {
  if (dynamic_cast<const odbc::Cancelled*>(&e) != nullptr) return "Operation cancelled: the connector is stopping";
  if (dynamic_cast<const odbc::ConnectionLost*>(&e) != nullptr) {
    return "The transaction's connection was lost; the server rolled back its work";
  }
  return e.what();
}

FetchMode fetch_mode(const Json& fetch) {
  if (fetch.is_null()) return FetchMode::all;
  if (!fetch.is_string()) {
    throw RequestError(std::string("fetch must be text (\"all\", \"one\" or \"none\"), not ") + fetch.type_name());
  }
  const auto& f = fetch.get_ref<const std::string&>();
  // The match is case-sensitive: "ONE" reads all rows.
  return f == "one" ? FetchMode::one : f == "none" ? FetchMode::none : FetchMode::all;
}

const std::string& query_text(const Json& query) {
  if (query.is_null()) throw RequestError("The request has no query");
  if (!query.is_string()) throw RequestError(std::string("query must be text, not ") + query.type_name());
  return query.get_ref<const std::string&>();
}

// The values for the markers: null when there are none.
const Json& marker_values(const Json& params) {
  // Static, because the function returns a reference that must outlive the call.
  static const Json none;
  if (params.is_array()) return params.empty() ? none : params;
  if (params.is_null() || (params.is_object() && params.empty()) ||
      (params.is_string() && params.get_ref<const std::string&>().empty())) {
    return none;
  }
  throw RequestError(std::string("params must be an array of values for the \"?\" markers, not ") +
                     params.type_name());
}

Json statement_result(odbc::Statement& stmt, FetchMode mode) {
  const std::int64_t rowcount = stmt.row_count();
  if (!stmt.has_result_set()) return wire::statement_result(rowcount, Json::array(), Json::array());
  Json columns = stmt.column_names();
  Json rows = Json::array();
  switch (mode) {
    case FetchMode::one: {
      // Here data is the row itself, not an array holding one row, and null when the result set is
      // empty.
      Json data = stmt.fetch(rows, 1) == 1 ? std::move(rows[0]) : Json(nullptr);
      return wire::statement_result(rowcount, std::move(columns), std::move(data));
    }
    // The column names are still reported; rows stays an empty array.
    case FetchMode::none: break;
    case FetchMode::all: stmt.fetch(rows); break;
  }
  return wire::statement_result(rowcount, std::move(columns), std::move(rows));
}

void write_statement_result(WireBuffer& out, odbc::Statement& stmt, FetchMode mode) {
  const std::int64_t rowcount = stmt.row_count();
  wire::note_result_rows(rowcount);
  if (!stmt.has_result_set()) {
    wire::begin_statement_result(out, rowcount, {});
    out.append("[]");
    wire::end_statement_result(out);
    return;
  }
  std::vector<std::string_view> names;
  for (const odbc::Column& c : stmt.columns()) names.emplace_back(c.name);
  wire::begin_statement_result(out, rowcount, names);
  switch (mode) {
    case FetchMode::one: {
      const std::size_t fetched = stmt.fetch_wire(out, 1);
      wire::note_result_rows(static_cast<std::int64_t>(fetched));
      if (fetched == 0) out.append("null");
      break;
    }
    case FetchMode::none:
      wire::note_result_rows(0);
      out.append("[]");
      break;
    case FetchMode::all:
      out.push_back('[');
      wire::note_result_rows(static_cast<std::int64_t>(stmt.fetch_wire(out)));
      out.push_back(']');
      break;
  }
  wire::end_statement_result(out);
}

}  // namespace lmc::query_rules
