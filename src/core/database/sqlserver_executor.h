#pragma once
#include "database/database_operations.h"

namespace lmc {

// All SQL Server work of one connector, through ODBC.
class SQLServerExecutor final : public DatabaseOperations {
 public:
  SQLServerExecutor();
  ~SQLServerExecutor() override;

  Json execute_query(const ConnectionParams& conn, const Json& query, const Json& params, const Json& fetch,
                     const Json& autocommit) override;
  Json execute_batch(const ConnectionParams& conn, const Json& operations) override;
  Json execute_many(const ConnectionParams& conn, const Json& query, const Json& rows, const Json& autocommit) override;
  Json test_connection(const ConnectionParams& conn) override;
  Json get_schema(const ConnectionParams& conn) override;
  Json begin_transaction(const ConnectionParams& conn) override;
  Json execute_in_transaction(const Json& transaction_id, const Json& query, const Json& params,
                              const Json& fetch) override;
  Json commit_transaction(const Json& transaction_id) override;
  Json rollback_transaction(const Json& transaction_id) override;
  Json discover_servers() override;
  Json discover_databases(const ConnectionParams& conn) override;
  Json copy_database(const ConnectionParams& source, const Json& dest_database) override;
  std::size_t cleanup_expired_transactions() override;
  void close_all() override;
};

}  // namespace lmc
