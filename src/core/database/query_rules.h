#pragma once
// How a request's statement members are read and how the result of one statement is built:
// shared by execute_query and execute_in_transaction, which answer alike.
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/json.h"
#include "database/odbc/odbc.h"

namespace lmc {
class WireBuffer;
}

namespace lmc::query_rules {

// What a failure reports for `e`: its own text, or for an operation cancelled by close_all()
// the reason, that the connector is stopping; for a commit refused on a lost connection, that
// the server has rolled the work back.
const char* error_text(const std::exception& e);

// Login time-out of every connection an operation opens, the connection test's excepted.
inline constexpr std::chrono::seconds kLoginTimeout{30};

// The system's own refusals of a request, told apart from the driver's failures only by type.
class RequestError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class FetchMode { all, one, none };

// The refusals below throw RequestError with a text naming the member.
// fetch: null or text; "one" and "none" compared exactly, any other text means all rows.
FetchMode fetch_mode(const Json& fetch);
// query: text.
const std::string& query_text(const Json& query);
// params: the values for the "?" markers, null when there are none (null, an empty array, an
// empty text or object); any other non-array is refused.
const Json& marker_values(const Json& params);

// success, rowcount, columns and data of the statement just executed, by the fetch mode; only
// its first result is read. Throws odbc::UnrepresentableValue for a value with no JSON form.
Json statement_result(odbc::Statement& stmt, FetchMode mode);
// The same object in wire form, appended to `out` with the rows written as they are fetched.
// Throws as statement_result does, and WireError for a floating-point value with no wire form;
// `out` then holds part of the object.
void write_statement_result(WireBuffer& out, odbc::Statement& stmt, FetchMode mode);

}  // namespace lmc::query_rules
