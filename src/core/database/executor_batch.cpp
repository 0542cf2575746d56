// Batches and bulk execution: not built yet; each answers that it is unavailable.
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

Json SQLServerExecutor::execute_batch(const ConnectionParams&, const Json&) { return unavailable("execute_batch"); }

Json SQLServerExecutor::execute_many(const ConnectionParams&, const Json&, const Json&, const Json&) {
  return unavailable("execute_many");
}

}  // namespace lmc
