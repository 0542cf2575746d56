// Transactions that span several requests: each has a connection and one statement of its own
// and lives in the transaction table until it is committed, rolled back or expired.
//
// Threads: the table lock is held only to look up, insert or remove an entry. Work on an entry
// (a statement, the commit, the rollback) runs under the entry's own `busy` lock and holds a
// Use of its connection, so close_all() on another thread can cancel a long statement through
// the connection instead of waiting for the table, and then rolls back once the statement has
// let go. An entry ended by one thread is marked so; the other then finds it gone.
#include <openssl/rand.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "app/log.h"
#include "wire/buffer.h"
#include "database/query_rules.h"
#include "wire/reply.h"
#include "database/sqlserver_executor.h"

namespace lmc {
namespace {

using namespace std::chrono_literals;

using wire::failure;
using query_rules::kLoginTimeout;

Json not_found() { return failure("Transaction not found or expired"); }

// Polls rather than waiting on a timed mutex: the stop path is rare, and a plain mutex is what
// the thread checkers follow reliably.
bool lock_within(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A random version 4 UUID, lower-case: the id is all that names an open transaction to a
// caller, so it comes from the secure random source.
std::string new_transaction_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("The secure random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += hex[b[i] >> 4];
    id += hex[b[i] & 0x0f];
  }
  return id;
}

}  // namespace

std::optional<std::string> SQLServerExecutor::_transaction_key(const Json& transaction_id) {
  if (transaction_id.is_array() || transaction_id.is_object()) {
    throw std::invalid_argument(std::string("A transaction id cannot be an ") + transaction_id.type_name());
  }
  // Ids are text; a number or a boolean was never issued.
  if (!transaction_id.is_string()) return std::nullopt;
  return transaction_id.get<std::string>();
}

std::shared_ptr<SQLServerExecutor::TransactionEntry> SQLServerExecutor::_find_transaction(const Json& transaction_id) {
  const auto key = _transaction_key(transaction_id);
  if (!key) return nullptr;
  std::lock_guard lock(mutex_);
  const auto it = transactions_.find(*key);
  return it == transactions_.end() ? nullptr : it->second;
}

Json SQLServerExecutor::begin_transaction(const ConnectionParams& conn) {
  try {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      generation = close_generation_;
    }
    auto entry = std::make_shared<TransactionEntry>();
    entry->conn = _open_connection(conn, kLoginTimeout, false);
    entry->cursor = std::make_unique<odbc::Statement>(*entry->conn);
    entry->created_at = clock();
    entry->server = conn.server.get<std::string>();  // text: the connection string required it
    entry->database = conn.database.get<std::string>();
    std::string id;
    {
      std::lock_guard lock(mutex_);
      // A stop that came while this one connected would not have rolled it back.
      if (close_generation_ != generation) {
        throw odbc::Cancelled();
      }
      do {
        id = new_transaction_id();
      } while (transactions_.contains(id));
      transactions_.emplace(id, entry);
    }
    log_info("Transaction started: {}", id);
    Json r = wire::success();
    r["transaction_id"] = id;
    return r;
  } catch (const std::exception& e) {
    // The entry, and with it the connection, goes here: disconnecting discards its work.
    log_error("Failed to begin transaction: {}", query_rules::error_text(e));
    return failure(query_rules::error_text(e));
  }
}

std::optional<Json> SQLServerExecutor::_run_in_transaction(const Json& transaction_id, const Json& query,
                                                           const Json& params, const Json& fetch,
                                                           const ResultReader& read_result) {
  const auto entry = _find_transaction(transaction_id);
  if (!entry) return not_found();
  std::unique_lock busy(entry->busy);
  if (entry->ended) return not_found();
  try {
    const odbc::Lease lease(entry->conn);
    const std::string& sql = query_rules::query_text(query);
    const auto mode = query_rules::fetch_mode(fetch);
    const Json& values = query_rules::marker_values(params);
    if (!entry->cursor) entry->cursor = std::make_unique<odbc::Statement>(*entry->conn);
    // Executing again discards whatever the previous statement left unfetched.
    entry->cursor->execute(sql, values);
    read_result(*entry->cursor, mode);
    return std::nullopt;
  } catch (const std::exception& e) {
    // The transaction stays open: the caller may go on, commit what the server kept, or roll back.
    log_error("Transaction query error: {}", query_rules::error_text(e));
    return wire::query_failure(query_rules::error_text(e));
  }
}

Json SQLServerExecutor::execute_in_transaction(const Json& transaction_id, const Json& query, const Json& params,
                                               const Json& fetch) {
  Json result;
  auto failed = _run_in_transaction(transaction_id, query, params, fetch,
                                    [&](odbc::Statement& stmt, query_rules::FetchMode mode) {
                                      result = query_rules::statement_result(stmt, mode);
                                    });
  return failed ? std::move(*failed) : result;
}

void SQLServerExecutor::execute_in_transaction_into(WireBuffer& out, const Json& transaction_id, const Json& query,
                                                    const Json& params, const Json& fetch) {
  const std::size_t start = out.size();
  auto failed = _run_in_transaction(transaction_id, query, params, fetch,
                                    [&](odbc::Statement& stmt, query_rules::FetchMode mode) {
                                      query_rules::write_statement_result(out, stmt, mode);
                                    });
  if (failed) wire::replace_with_failure(out, start, *failed);
}

Json SQLServerExecutor::_end_transaction(const Json& transaction_id, bool commit) {
  const auto key = _transaction_key(transaction_id);
  const auto entry = _find_transaction(transaction_id);
  if (!entry) return not_found();
  std::unique_lock busy(entry->busy, std::defer_lock);
  if (entry->conn->interrupted()) {
    // Stopping: a statement that ignores the cancel must not hold up the stop. The entry leaves
    // the table; whoever still holds it closes the connection on letting go, which discards
    // the uncommitted work.
    if (!lock_within(busy, close_wait)) {
      std::lock_guard lock(mutex_);
      if (const auto it = transactions_.find(*key); it != transactions_.end() && it->second == entry) {
        transactions_.erase(it);
      }
      return failure("Transaction is still busy: its connection closes when the running statement ends");
    }
  } else {
    busy.lock();
  }
  if (entry->ended) return not_found();
  std::optional<std::string> lost;
  try {
    const odbc::Lease lease(entry->conn);
    if (commit) {
      entry->conn->commit();
    } else if (!entry->conn->lost() && !entry->conn->dead()) {
      entry->conn->rollback();
    }
    // A lost connection's work is already rolled back by the server: a rollback only closes it.
    entry->cursor.reset();
    entry->conn->disconnect();
  } catch (const std::exception& e) {
    if (entry->conn->lost()) {
      // Nothing is left to commit or roll back: the entry goes below, and the connection now.
      lost = query_rules::error_text(e);
      entry->cursor.reset();
      entry->conn->disconnect_quietly();
    } else {
      // The entry stays, so that the commit can be tried again or the transaction rolled back.
      if (commit) {
        log_error("Failed to commit transaction: {}", query_rules::error_text(e));
      } else {
        log_error("Failed to rollback transaction: {}", query_rules::error_text(e));
      }
      return failure(query_rules::error_text(e));
    }
  }
  entry->ended = true;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = transactions_.find(*key); it != transactions_.end() && it->second == entry) {
      transactions_.erase(it);
    }
  }
  if (lost && commit) {
    log_error("Failed to commit transaction: {}", *lost);
    return failure(*lost);
  }
  if (commit) {
    log_info("Transaction committed: {}", *key);
  } else {
    log_info("Transaction rolled back: {}", *key);
  }
  Json r = wire::success();
  return r;
}

Json SQLServerExecutor::commit_transaction(const Json& transaction_id) { return _end_transaction(transaction_id, true); }

Json SQLServerExecutor::rollback_transaction(const Json& transaction_id) {
  return _end_transaction(transaction_id, false);
}

std::size_t SQLServerExecutor::cleanup_expired_transactions() {
  const auto now = clock();
  std::vector<std::string> expired;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : transactions_) {
      // Age counts from the begin; exactly the time-out is not expired yet.
      if (now - entry->created_at > transaction_timeout) expired.push_back(id);
    }
  }
  for (const auto& id : expired) {
    try {
      rollback_transaction(id);
    } catch (...) {  // a failed rollback leaves the entry for the next sweep
    }
  }
  return expired.size();
}

}  // namespace lmc
