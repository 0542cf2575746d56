// Batches (several statements in one transaction, all or nothing) and bulk execution (one
// statement for many parameter rows, bound as arrays and executed once).
#include <stdexcept>

#include "app/json_truth.h"
#include "app/log.h"
#include "database/query_rules.h"
#include "wire/reply.h"
#include "database/sqlserver_executor.h"

namespace lmc {
namespace {

using namespace std::chrono_literals;

using wire::failure;
using query_rules::kLoginTimeout;

Json batch_failure(const std::string& error) {
  Json r = failure(error);
  r["results"] = Json::array();
  return r;
}

// The statement text of one element of `operations`, which must be an object with a query.
const std::string& operation_query(const Json& op, std::size_t index) {
  const std::string which = "Operation " + std::to_string(index + 1);
  if (!op.is_object()) {
    throw std::invalid_argument(which + " is not an object (JSON type: " + op.type_name() + ")");
  }
  const auto it = op.find("query");
  if (it == op.end() || it->is_null()) throw std::invalid_argument(which + " has no query");
  if (!it->is_string()) throw std::invalid_argument(which + ": query must be text, not " + std::string(it->type_name()));
  return it->get_ref<const std::string&>();
}

// Releases the statement, then the connection; a failed disconnect is the caller's to report.
void close(std::unique_ptr<odbc::Statement>& stmt, const std::shared_ptr<odbc::Connection>& conn) {
  stmt.reset();
  conn->disconnect();
}

}  // namespace

Json SQLServerExecutor::execute_batch(const ConnectionParams& conn, const Json& operations) {
  std::shared_ptr<odbc::Connection> c;
  std::unique_ptr<odbc::Statement> stmt;
  try {
    c = _open_connection(conn, kLoginTimeout, false);
    stmt = std::make_unique<odbc::Statement>(*c);
  } catch (const std::exception& e) {
    log_error("Batch connection error: {}", query_rules::error_text(e));
    return batch_failure(query_rules::error_text(e));
  }
  const odbc::Lease lease(c);

  Json results = Json::array();
  try {
    if (!operations.is_array()) {
      throw std::invalid_argument(std::string("operations must be an array of operations, not ") +
                                  operations.type_name());
    }
    for (std::size_t i = 0; i < operations.size(); ++i) {
      const Json& op = operations[i];
      const std::string& sql = operation_query(op, i);
      const auto params = op.find("params");
      // A result set is not fetched: the next execution discards it.
      stmt->execute(sql, query_rules::marker_values(params == op.end() ? Json() : *params));
      Json done = wire::success();
      done["rowcount"] = stmt->row_count();
      results.push_back(std::move(done));
    }
    c->commit();
  } catch (const std::exception& e) {
    log_error("Batch execution error: {}", query_rules::error_text(e));
    if (c->lost()) {
      // The server has rolled the work back already; the connection only needs releasing.
      stmt.reset();
      c->disconnect_quietly();
      return batch_failure(query_rules::error_text(e));
    }
    try {
      c->rollback();
      close(stmt, c);
    } catch (const std::exception& cleanup) {
      log_error("Batch connection error: {}", query_rules::error_text(cleanup));
      return batch_failure(query_rules::error_text(cleanup));
    }
    return batch_failure(query_rules::error_text(e));
  }
  try {
    close(stmt, c);
  } catch (const std::exception& e) {
    // The work is committed, but the caller learns that the connection did not close cleanly.
    log_error("Batch connection error: {}", query_rules::error_text(e));
    return batch_failure(query_rules::error_text(e));
  }
  Json r = wire::success();
  r["results"] = std::move(results);
  return r;
}

Json SQLServerExecutor::execute_many(const ConnectionParams& conn, const Json& query, const Json& rows,
                                     const Json& autocommit) {
  const bool commit_here = !is_truthy(autocommit);
  std::shared_ptr<odbc::Connection> c;
  std::unique_ptr<odbc::Statement> stmt;
  try {
    c = _open_connection(conn, kLoginTimeout, !commit_here);
    stmt = std::make_unique<odbc::Statement>(*c);
  } catch (const std::exception& e) {
    log_error("Execute many connection error: {}", query_rules::error_text(e));
    return failure(query_rules::error_text(e));
  }
  const odbc::Lease lease(c);

  long long rowcount = 0;
  try {
    const std::string& sql = query_rules::query_text(query);
    // No rows succeeds with a row count of 0 and executes nothing. The connection has still been
    // opened and the query checked, so wrong connection parameters or a missing query are
    // reported even then, as for a batch without operations.
    rowcount = stmt->execute_bulk(sql, rows);
    if (commit_here) c->commit();
  } catch (const std::exception& e) {
    log_error("Execute many error: {}", query_rules::error_text(e));
    if (c->lost()) {
      // The server has rolled the work back already; the connection only needs releasing.
      stmt.reset();
      c->disconnect_quietly();
      return failure(query_rules::error_text(e));
    }
    try {
      if (commit_here) c->rollback();
      close(stmt, c);
    } catch (const std::exception& cleanup) {
      log_error("Execute many connection error: {}", query_rules::error_text(cleanup));
      return failure(query_rules::error_text(cleanup));
    }
    return failure(query_rules::error_text(e));
  }
  try {
    close(stmt, c);
  } catch (const std::exception& e) {
    log_error("Execute many connection error: {}", query_rules::error_text(e));
    return failure(query_rules::error_text(e));
  }
  Json r = wire::success();
  r["rowcount"] = rowcount;
  return r;
}

}  // namespace lmc
