#pragma once
// The database operations a request can reach. The dispatcher hands each member of `params`
// over unchanged (an absent member without a default is null); each operation checks types
// itself and answers with a result object: {"success": bool, ...}. Header only, so that the
// dispatcher can reach the operations without linking the database layer.
#include <cstddef>
#include <memory>
#include <vector>

#include "app/json.h"
#include "wire/encoder.h"

namespace lmc {

struct ConnectionParams {
  Json server;
  Json database;
  Json use_windows_auth = true;
  Json username;
  Json password;
};

// What an operation leaves to be let go once its reply has been handed on: the statement of a
// result, which a driver can be slow to free, and the pooled connection it ran on. The work it
// belonged to is finished (committed or rolled back); letting go only frees. Dropping it lets go
// as well, so nothing outlives its last owner.
class Leftovers {
 public:
  void hold(std::shared_ptr<void> leftover) { held_.push_back(std::move(leftover)); }
  void release() noexcept { held_.clear(); }
  bool empty() const noexcept { return held_.empty(); }

 private:
  std::vector<std::shared_ptr<void>> held_;
};

class DatabaseOperations {
 public:
  virtual ~DatabaseOperations() = default;

  virtual Json execute_query(const ConnectionParams& conn, const Json& query, const Json& params, const Json& fetch,
                             const Json& autocommit) = 0;
  // execute_query with its result object appended to `out` in wire form (after the reply's
  // envelope, which the caller has written). An implementation that fetches rows writes them
  // there as they arrive, with no Json value per row; on failure it cuts off what it wrote and
  // writes the failure object instead. The default encodes execute_query's answer, and lets a
  // WireError for a value without a wire form out to the caller. What is only to be freed may
  // be left in `leftovers`, for the caller to let go of after sending the reply on its way.
  virtual void execute_query_into(WireBuffer& out, const ConnectionParams& conn, const Json& query,
                                  const Json& params, const Json& fetch, const Json& autocommit,
                                  Leftovers& /*leftovers*/) {
    encode_wire_into(out, execute_query(conn, query, params, fetch, autocommit));
  }
  // The same, letting go of everything before it returns.
  void execute_query_into(WireBuffer& out, const ConnectionParams& conn, const Json& query, const Json& params,
                          const Json& fetch, const Json& autocommit) {
    Leftovers leftovers;
    execute_query_into(out, conn, query, params, fetch, autocommit, leftovers);
  }
  virtual Json execute_batch(const ConnectionParams& conn, const Json& operations) = 0;
  virtual Json execute_many(const ConnectionParams& conn, const Json& query, const Json& rows,
                            const Json& autocommit) = 0;
  virtual Json test_connection(const ConnectionParams& conn) = 0;
  virtual Json get_schema(const ConnectionParams& conn) = 0;
  virtual Json begin_transaction(const ConnectionParams& conn) = 0;
  // The transaction operations throw std::invalid_argument for an id that is an array or an
  // object: such an id cannot be looked up, and the request gets the error reply.
  virtual Json execute_in_transaction(const Json& transaction_id, const Json& query, const Json& params,
                                      const Json& fetch) = 0;
  // execute_in_transaction in the same way as execute_query_into.
  virtual void execute_in_transaction_into(WireBuffer& out, const Json& transaction_id, const Json& query,
                                           const Json& params, const Json& fetch) {
    encode_wire_into(out, execute_in_transaction(transaction_id, query, params, fetch));
  }
  virtual Json commit_transaction(const Json& transaction_id) = 0;
  virtual Json rollback_transaction(const Json& transaction_id) = 0;
  virtual Json discover_servers() = 0;
  // `conn.database` is not used.
  virtual Json discover_databases(const ConnectionParams& conn) = 0;
  // `conn.server` is the source server, `conn.database` the source database.
  virtual Json copy_database(const ConnectionParams& source, const Json& dest_database) = 0;

  // Rolls back transactions older than the time-out; answers how many were found expired.
  virtual std::size_t cleanup_expired_transactions() = 0;
  // Closes cached connections and rolls back open transactions. Safe from another thread
  // while an operation runs: the running statement is cancelled first.
  virtual void close_all() = 0;

  // What is held open now, for the connector's metrics; from any thread, without waiting for
  // the operation under way.
  virtual std::size_t open_transaction_count() const { return 0; }
  virtual std::size_t cached_connection_count() const { return 0; }
};

}  // namespace lmc
