// Schema extraction, server and database discovery and database copy: not built yet; each
// answers that it is unavailable.
#include "database/query_rules.h"
#include "database/sqlserver_executor.h"

namespace lmc {
namespace {
Json unavailable(const char* op) {
  return query_rules::failure(std::string(op) + " is not available in this build of the connector");
}
}  // namespace

Json SQLServerExecutor::get_schema(const ConnectionParams&) { return unavailable("get_schema"); }
Json SQLServerExecutor::discover_servers() { return unavailable("discover_servers"); }
Json SQLServerExecutor::discover_databases(const ConnectionParams&) { return unavailable("discover_databases"); }
Json SQLServerExecutor::copy_database(const ConnectionParams&, const Json&) { return unavailable("copy_database"); }

}  // namespace lmc
