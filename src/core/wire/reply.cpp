#include "wire/reply.h"

#include "wire/buffer.h"
#include "wire/encoder.h"

namespace lmc::wire {

std::string reply(const Json& id, const Json& response) {
  std::string out;
  out.reserve(64);
  out.append("{\"id\": ");
  encode_wire_into(out, id);
  out.append(", \"response\": ");
  encode_wire_into(out, response);
  out.push_back('}');
  return out;
}

void begin_reply(WireBuffer& out, const Json& id) {
  out.append("{\"id\": ");
  encode_wire_into(out, id);
  out.append(", \"response\": ");
}

void end_reply(WireBuffer& out) { out.push_back('}'); }

Json success() {
  Json r = Json::object();
  r["success"] = true;
  return r;
}

Json failure(std::string_view error) {
  Json r = Json::object();
  r["success"] = false;
  r["error"] = error;
  return r;
}

Json query_failure(std::string_view error) {
  Json r = failure(error);
  r["data"] = Json::array();
  r["columns"] = Json::array();
  return r;
}

Json statement_result(std::int64_t rowcount, Json columns, Json data) {
  Json r = success();
  r["rowcount"] = rowcount;
  r["columns"] = std::move(columns);
  r["data"] = std::move(data);
  return r;
}

// For 2 rows and a column named a, this leaves {"success": true, "rowcount": 2, "columns": ["a"],
// "data": in the buffer; no columns give an empty array.
void begin_statement_result(WireBuffer& out, std::int64_t rowcount, std::span<const std::string_view> columns) {
  out.append(R"({"success": true, "rowcount": )");
  put_integer(out, rowcount);
  out.append(R"(, "columns": [)");
  bool first = true;
  for (std::string_view name : columns) {
    if (!first) out.append(", ");
    first = false;
    put_text(out, name);
  }
  out.append(R"(], "data": )");
}

void end_statement_result(WireBuffer& out) { out.push_back('}'); }

namespace {
thread_local std::int64_t result_rows = 0;
}  // namespace

void note_result_rows(std::int64_t rows) noexcept { result_rows = rows; }
std::int64_t last_result_rows() noexcept { return result_rows; }

// Take `start` after begin_reply so that the envelope survives. The failure object is complete, so
// end_reply follows it but end_statement_result must not.
void replace_with_failure(WireBuffer& out, std::size_t start, const Json& failure_object) {
  out.truncate(start);
  out.shrink_to_fit();  // a large half-built result gives its memory back at once
  encode_wire_into(out, failure_object);
}

}  // namespace lmc::wire
