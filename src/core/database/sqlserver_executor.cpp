// Placeholder until the ODBC executor lands: every operation reports that it is unavailable.
#include "database/sqlserver_executor.h"

namespace lmc {
namespace {
Json unavailable(const char* op) {
  Json r;
  r["success"] = false;
  r["error"] = std::string(op) + " is not available in this build of the connector";
  return r;
}
}  // namespace

SQLServerExecutor::SQLServerExecutor() = default;
SQLServerExecutor::~SQLServerExecutor() = default;
Json SQLServerExecutor::execute_query(const ConnectionParams&, const Json&, const Json&, const Json&, const Json&) { return unavailable("execute_query"); }
Json SQLServerExecutor::execute_batch(const ConnectionParams&, const Json&) { return unavailable("execute_batch"); }
Json SQLServerExecutor::execute_many(const ConnectionParams&, const Json&, const Json&, const Json&) { return unavailable("execute_many"); }
Json SQLServerExecutor::test_connection(const ConnectionParams&) { return unavailable("test_connection"); }
Json SQLServerExecutor::get_schema(const ConnectionParams&) { return unavailable("get_schema"); }
Json SQLServerExecutor::begin_transaction(const ConnectionParams&) { return unavailable("begin_transaction"); }
Json SQLServerExecutor::execute_in_transaction(const Json&, const Json&, const Json&, const Json&) { return unavailable("execute_in_transaction"); }
Json SQLServerExecutor::commit_transaction(const Json&) { return unavailable("commit_transaction"); }
Json SQLServerExecutor::rollback_transaction(const Json&) { return unavailable("rollback_transaction"); }
Json SQLServerExecutor::discover_servers() { return unavailable("discover_servers"); }
Json SQLServerExecutor::discover_databases(const ConnectionParams&) { return unavailable("discover_databases"); }
Json SQLServerExecutor::copy_database(const ConnectionParams&, const Json&) { return unavailable("copy_database"); }
std::size_t SQLServerExecutor::cleanup_expired_transactions() { return 0; }
void SQLServerExecutor::close_all() {}

}  // namespace lmc
