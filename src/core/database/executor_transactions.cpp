// Transactions over several requests: not built yet; each answers that it is unavailable.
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

Json SQLServerExecutor::begin_transaction(const ConnectionParams&) { return unavailable("begin_transaction"); }

Json SQLServerExecutor::execute_in_transaction(const Json&, const Json&, const Json&, const Json&) {
  return unavailable("execute_in_transaction");
}

Json SQLServerExecutor::commit_transaction(const Json&) { return unavailable("commit_transaction"); }

Json SQLServerExecutor::rollback_transaction(const Json&) { return unavailable("rollback_transaction"); }

std::size_t SQLServerExecutor::cleanup_expired_transactions() { return 0; }

}  // namespace lmc
