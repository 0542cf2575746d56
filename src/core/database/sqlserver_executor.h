#pragma once
// SQLServerExecutor: all SQL Server work of one connector, through the ODBC layer.
//
// Its operations are spread over files by subject (this file's .cpp: connections, single
// queries, the connection test and close_all; executor_batch.cpp, executor_transactions.cpp,
// executor_catalog.cpp (schema, discovery), executor_copy.cpp); they share the state declared
// here. The statements only SQL Server understands run on a Session (session.h), which tests
// replace with a scripted one.
//
// Choices made for single queries, beyond the request rules:
// - A failed execute_query with autocommit off rolls back its cached connection, so a failed
//   request's work is never committed later together with another request's.
// - A value with no JSON form (fixed-point decimal, date, time, date-time, binary, and a
//   floating-point NaN or infinity) is found while fetching, before the commit: with autocommit
//   off the statement's work is rolled back, and the answer is the failure object naming the
//   value's kind (and column). A NULL in such a column is null, and fetch "none" reads no value,
//   so both answer normally. With autocommit on the statement's work has already stood when
//   such a value is met.
// - The *_into forms, which the dispatcher uses, write the rows into the reply as they are
//   fetched; on a failure the part already written is cut off and the failure object written
//   in its place.
// - An absent or null server or database, or for a SQL login username or password, is refused
//   before connecting, with a text naming the member; so is one that is not text.
// - query must be text, fetch text or null, params null or an array (an empty text or object
//   counts as no parameters); other types are refused with a failure result.
//
// Threads: requests never overlap, but close_all() may come from another thread at any time.
// The tables below are guarded by `mutex_`, which is held only to look up, insert or remove,
// never while SQL runs. An operation marks the connection it works on with a Use;
// close_all() interrupts that connection (cancels what runs, fails what would start next),
// waits a few seconds for the operation to let go, then closes it. The operation answers with
// a failure result.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database/database_operations.h"
#include "database/odbc/odbc.h"
#include "database/query_rules.h"
#include "database/session.h"

namespace lmc {

class SQLServerExecutor final : public DatabaseOperations {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `opener` opens the sessions of the operations that run SQL Server's own statements;
  // empty: real ODBC sessions.
  explicit SQLServerExecutor(SessionOpener opener = {});
  ~SQLServerExecutor() override;
  SQLServerExecutor(const SQLServerExecutor&) = delete;
  SQLServerExecutor& operator=(const SQLServerExecutor&) = delete;

  // The ODBC connection string. Throws std::invalid_argument for a missing member or one that
  // is not text.
  static std::string _build_connection_string(const ConnectionParams& conn);
  // The cache key: all five parameters in the form the request gives them (true and 1 differ),
  // an absent username or password as empty text.
  static std::string _cache_key(const ConnectionParams& conn);

  Json execute_query(const ConnectionParams& conn, const Json& query, const Json& params, const Json& fetch,
                     const Json& autocommit) override;
  using DatabaseOperations::execute_query_into;
  void execute_query_into(WireBuffer& out, const ConnectionParams& conn, const Json& query, const Json& params,
                          const Json& fetch, const Json& autocommit, Leftovers& leftovers) override;
  Json execute_batch(const ConnectionParams& conn, const Json& operations) override;
  Json execute_many(const ConnectionParams& conn, const Json& query, const Json& rows, const Json& autocommit) override;
  Json test_connection(const ConnectionParams& conn) override;
  Json get_schema(const ConnectionParams& conn) override;
  Json begin_transaction(const ConnectionParams& conn) override;
  Json execute_in_transaction(const Json& transaction_id, const Json& query, const Json& params,
                              const Json& fetch) override;
  void execute_in_transaction_into(WireBuffer& out, const Json& transaction_id, const Json& query,
                                   const Json& params, const Json& fetch) override;
  Json commit_transaction(const Json& transaction_id) override;
  Json rollback_transaction(const Json& transaction_id) override;
  Json discover_servers() override;
  Json discover_databases(const ConnectionParams& conn) override;
  Json copy_database(const ConnectionParams& source, const Json& dest_database) override;
  std::size_t cleanup_expired_transactions() override;
  void close_all() override;

  // The age after which a transaction expires, and the wall clock it is measured by.
  std::chrono::seconds transaction_timeout{300};
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // How long close_all() waits for a running operation to let go of a cancelled connection.
  std::chrono::milliseconds close_wait{5000};

  // Where discover_servers looks.
  struct DiscoverySettings {
    std::string sqlcmd = "sqlcmd";  // the tool that lists the instances on the network, found on PATH
    std::chrono::milliseconds sqlcmd_timeout{10'000};
    // The registered instances' stand-in on POSIX: an installation here is the default instance.
    std::filesystem::path sql_server_install_dir = "/var/opt/mssql";
  };
  DiscoverySettings discovery;

  std::size_t cached_connection_count() const override;
  std::size_t open_transaction_count() const override;

 private:
  struct TransactionEntry {
    std::shared_ptr<odbc::Connection> conn;
    std::unique_ptr<odbc::Statement> cursor;  // declared after conn: released before it
    std::chrono::system_clock::time_point created_at;
    std::string server;
    std::string database;
    // Held while a statement, the commit or the rollback runs on the entry; `ended` (guarded by
    // it) tells the thread that waited that the other one has closed the transaction.
    std::mutex busy;
    bool ended = false;
  };

  // Reads the result of the statement just executed, in one of the two answer forms.
  using ResultReader = std::function<void(odbc::Statement&, query_rules::FetchMode)>;
  // execute_query's steps, with `read_result` reading the first result before the commit.
  // Answers the failure object when a step fails (rolled back then, with autocommit off). After
  // a success the statement and the connection's lease go to `leftovers`, else they are let go
  // before it returns.
  std::optional<Json> _run_query(const ConnectionParams& conn, const Json& query, const Json& params,
                                 const Json& fetch, const Json& autocommit, const ResultReader& read_result,
                                 Leftovers* leftovers = nullptr);
  // execute_in_transaction's steps, likewise; also answers the not-found object.
  std::optional<Json> _run_in_transaction(const Json& transaction_id, const Json& query, const Json& params,
                                          const Json& fetch, const ResultReader& read_result);

  // The table key of a transaction id: none for an id that is not text. Throws
  // std::invalid_argument for an array or an object.
  static std::optional<std::string> _transaction_key(const Json& transaction_id);
  std::shared_ptr<TransactionEntry> _find_transaction(const Json& transaction_id);
  // Commit or rollback of an entry, then its statement and connection are closed and it leaves
  // the table.
  Json _end_transaction(const Json& transaction_id, bool commit);

  // The cached connection for these parameters, probed with "SELECT 1" when it was cached
  // already, or a new one (login time-out 30 s, autocommit off). Failures pass to the caller.
  odbc::Lease _get_connection(const ConnectionParams& conn);
  // Takes a connection the server has dropped out of the cache (unless another request has
  // replaced it there already) and lets it go.
  void _drop_cached(const std::string& key, const std::shared_ptr<odbc::Connection>& dead);
  // A new connection outside the cache, for an operation or a transaction of its own;
  // close_all() interrupts it while it lives.
  std::shared_ptr<odbc::Connection> _open_connection(const ConnectionParams& conn, std::chrono::seconds login_timeout,
                                                     bool autocommit);
  // The session of test_connection and the operations that run SQL Server's own statements.
  std::unique_ptr<Session> _open_session(const ConnectionParams& conn, std::chrono::seconds login_timeout,
                                         bool autocommit);
  // A session on the cached connection for these parameters (schema extraction): its
  // statements run in the connection's current commit mode, and closing it leaves the
  // connection in the cache.
  std::unique_ptr<Session> _cached_session(const ConnectionParams& conn);

  SessionOpener opener_;

  mutable std::mutex mutex_;  // guards the members below
  std::map<std::string, std::shared_ptr<odbc::Connection>> connections_;
  std::map<std::string, std::shared_ptr<TransactionEntry>> transactions_;
  std::vector<std::weak_ptr<odbc::Connection>> own_connections_;
  std::uint64_t close_generation_ = 0;  // advanced by every close_all()
};

}  // namespace lmc
