/*
 * Runs the Json-returning operation to its end and only then encodes its answer into the caller's
 * buffer, so an operation that throws has appended nothing.
 */
#include "database/database_operations.h"

#include "app/wire_json.h"

namespace lmc {

// The complete answer is a temporary freed before this returns, so nothing is left to hold.
void DatabaseOperations::execute_query_into(WireBuffer& out, const ConnectionParams& conn, const Json& query,
                                            const Json& params, const Json& fetch, const Json& autocommit,
                                            Leftovers&) {
  encode_wire_into(out, execute_query(conn, query, params, fetch, autocommit));
}

void DatabaseOperations::execute_in_transaction_into(WireBuffer& out, const Json& transaction_id, const Json& query,
                                                     const Json& params, const Json& fetch) {
  encode_wire_into(out, execute_in_transaction(transaction_id, query, params, fetch));
}

}  // namespace lmc
