// Connections, the connection cache, single queries, the connection test and close_all.
#include "database/sqlserver_executor.h"

#include <stdexcept>

#include "app/json_truth.h"
#include "app/log.h"
#include "wire/buffer.h"
#include "wire/encoder.h"
#include "database/query_rules.h"
#include "wire/reply.h"

namespace lmc {
namespace {

using namespace std::chrono_literals;
using query_rules::RequestError;

constexpr auto kTestLoginTimeout = 10s;

const std::string& connection_text(const Json& v, const char* member) {
  if (v.is_null()) throw RequestError(std::string("Missing connection parameter: ") + member);
  if (!v.is_string()) throw RequestError(std::string("Connection parameter ") + member + " must be text");
  return v.get_ref<const std::string&>();
}

// A value holding ";", "{" or "}", or with a space at either end, is braced, "}" doubled.
std::string connection_value(const std::string& v) {
  const bool braced = v.find_first_of(";{}") != std::string::npos || (!v.empty() && (v.front() == ' ' || v.back() == ' '));
  if (!braced) return v;
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

}  // namespace

namespace {

using namespace query_rules;

[[noreturn]] void stopping() { throw odbc::Cancelled(); }

// The real session: one statement handle on one connection, for every statement it runs.
class OdbcSession final : public Session {
 public:
  // `owned`: the session's own connection, disconnected at close; otherwise a cached one.
  OdbcSession(odbc::Lease lease, bool owned) : lease_(std::move(lease)), owned_(owned) {}

  StatementResult run(const std::string& sql, const Json& params, FurtherResults further) override {
    if (!stmt_) stmt_ = std::make_unique<odbc::Statement>(*lease_);
    stmt_->execute(sql, params);
    StatementResult result;
    if (further == FurtherResults::drain) {
      stmt_->drain_results();
    } else if (stmt_->has_result_set()) {
      result.columns = stmt_->column_names();
      stmt_->fetch(result.rows);
    }
    return result;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    stmt_.reset();
    auto conn = lease_.release();
    if (owned_) conn->disconnect();
  }

 private:
  odbc::Lease lease_;
  std::unique_ptr<odbc::Statement> stmt_;  // declared after the lease: released before it
  bool owned_;
  bool closed_ = false;
};

}  // namespace

SQLServerExecutor::SQLServerExecutor(SessionOpener opener) : opener_(std::move(opener)) {}

SQLServerExecutor::~SQLServerExecutor() { close_all(); }

std::string SQLServerExecutor::_build_connection_string(const ConnectionParams& conn) {
  std::string s = "DRIVER={ODBC Driver 17 for SQL Server};SERVER=" + connection_value(connection_text(conn.server, "server"));
  s += ";DATABASE=" + connection_value(connection_text(conn.database, "database"));
  s += ";TrustServerCertificate=yes;";
  if (is_truthy(conn.use_windows_auth)) {
    s += "Trusted_Connection=yes;";
  } else {
    s += "UID=" + connection_value(connection_text(conn.username, "username"));
    s += ";PWD=" + connection_value(connection_text(conn.password, "password")) + ";";
  }
  return s;
}

std::string SQLServerExecutor::_cache_key(const ConnectionParams& conn) {
  const Json empty = "";
  return Json::array({conn.server, conn.database, conn.use_windows_auth, conn.username.is_null() ? empty : conn.username,
                      conn.password.is_null() ? empty : conn.password})
      .dump();
}

std::size_t SQLServerExecutor::cached_connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::size_t SQLServerExecutor::open_transaction_count() const {
  std::lock_guard lock(mutex_);
  return transactions_.size();
}

void SQLServerExecutor::_drop_cached(const std::string& key, const std::shared_ptr<odbc::Connection>& dead) {
  {
    std::lock_guard lock(mutex_);
    // Another request may have replaced it already; that one stays.
    if (auto it = connections_.find(key); it != connections_.end() && it->second == dead) connections_.erase(it);
  }
  dead->disconnect_quietly();
}

odbc::Lease SQLServerExecutor::_get_connection(const ConnectionParams& conn) {
  const std::string connection_string = _build_connection_string(conn);
  const std::string key = _cache_key(conn);
  odbc::Lease lease;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = close_generation_;
    if (auto it = connections_.find(key); it != connections_.end()) {
      lease = odbc::Lease(it->second);
    }
  }
  if (lease) {
    try {
      odbc::Statement probe(*lease);
      probe.execute("SELECT 1");
      return lease;
    } catch (const odbc::Error&) {
      if (lease->interrupted()) throw;
    }
    // The server has dropped it: replace it within this request.
    _drop_cached(key, lease.release());
  }
  auto fresh = std::make_shared<odbc::Connection>();
  fresh->connect(connection_string, kLoginTimeout, false);
  std::lock_guard lock(mutex_);
  if (close_generation_ != generation) stopping();
  connections_[key] = fresh;
  return odbc::Lease(std::move(fresh));
}

std::shared_ptr<odbc::Connection> SQLServerExecutor::_open_connection(const ConnectionParams& conn,
                                                                      std::chrono::seconds login_timeout,
                                                                      bool autocommit) {
  const std::string connection_string = _build_connection_string(conn);
  auto c = std::make_shared<odbc::Connection>();
  {
    // Registered before connecting, so that a close_all() meanwhile still reaches it.
    std::lock_guard lock(mutex_);
    std::erase_if(own_connections_, [](const auto& w) { return w.expired(); });
    own_connections_.push_back(c);
  }
  c->connect(connection_string, login_timeout, autocommit);
  return c;
}

std::unique_ptr<Session> SQLServerExecutor::_open_session(const ConnectionParams& conn,
                                                          std::chrono::seconds login_timeout, bool autocommit) {
  if (opener_) return opener_(_build_connection_string(conn), SessionOptions{login_timeout, autocommit, false});
  auto c = _open_connection(conn, login_timeout, autocommit);
  return std::make_unique<OdbcSession>(odbc::Lease(std::move(c)), true);
}

std::unique_ptr<Session> SQLServerExecutor::_cached_session(const ConnectionParams& conn) {
  if (opener_) return opener_(_build_connection_string(conn), SessionOptions{kLoginTimeout, false, true});
  return std::make_unique<OdbcSession>(_get_connection(conn), false);
}

std::optional<Json> SQLServerExecutor::_run_query(const ConnectionParams& conn, const Json& query, const Json& params,
                                                  const Json& fetch, const Json& autocommit,
                                                  const ResultReader& read_result, Leftovers* leftovers) {
  const bool commit_here = !is_truthy(autocommit);
  // The statement goes before the lease of the connection it runs on.
  struct Finished {
    odbc::Lease lease;
    std::unique_ptr<odbc::Statement> stmt;
  };
  odbc::Lease lease;
  try {
    const std::string& sql = query_text(query);
    const FetchMode mode = fetch_mode(fetch);
    const Json& values = marker_values(params);
    lease = _get_connection(conn);
    lease->set_autocommit(!commit_here);
    auto stmt = std::make_unique<odbc::Statement>(*lease);
    stmt->execute(sql, values);
    read_result(*stmt, mode);
    // Committed with the result still open (a commit closes or keeps cursors as the driver
    // does): the driver frees a large result slowly, and that can wait until the reply is on
    // its way.
    if (commit_here) lease->commit();
    auto finished = std::make_shared<Finished>(Finished{std::move(lease), std::move(stmt)});
    if (leftovers) leftovers->hold(std::move(finished));
    return std::nullopt;
  } catch (const std::exception& e) {
    log_error("Query execution error: {}", query_rules::error_text(e));
    if (lease && lease->lost()) {
      // The server has dropped it, and with it any uncommitted work: it leaves the cache.
      _drop_cached(_cache_key(conn), lease.release());
    } else if (commit_here && lease) {
      try {
        lease->rollback();
      } catch (const std::exception& rollback_error) {
        log_debug("Rollback after a failed query failed too: {}", query_rules::error_text(rollback_error));
      }
    }
    return wire::query_failure(query_rules::error_text(e));
  }
}

Json SQLServerExecutor::execute_query(const ConnectionParams& conn, const Json& query, const Json& params,
                                      const Json& fetch, const Json& autocommit) {
  Json result;
  auto failed = _run_query(conn, query, params, fetch, autocommit,
                           [&](odbc::Statement& stmt, FetchMode mode) { result = statement_result(stmt, mode); });
  return failed ? std::move(*failed) : result;
}

void SQLServerExecutor::execute_query_into(WireBuffer& out, const ConnectionParams& conn, const Json& query,
                                           const Json& params, const Json& fetch, const Json& autocommit,
                                           Leftovers& leftovers) {
  const std::size_t start = out.size();
  auto failed = _run_query(
      conn, query, params, fetch, autocommit,
      [&](odbc::Statement& stmt, FetchMode mode) { write_statement_result(out, stmt, mode); }, &leftovers);
  if (failed) wire::replace_with_failure(out, start, *failed);
}

Json SQLServerExecutor::test_connection(const ConnectionParams& conn) {
  try {
    auto session = _open_session(conn, kTestLoginTimeout, false);
    Json rows = session->query("SELECT @@VERSION");
    if (!rows.is_array() || rows.empty() || !rows[0].is_array() || rows[0].empty()) {
      throw std::runtime_error("SELECT @@VERSION returned no row");
    }
    Json version = std::move(rows[0][0]);
    session->close();
    Json r = wire::success();
    r["version"] = std::move(version);
    return r;
  } catch (const std::exception& e) {
    return wire::failure(query_rules::error_text(e));
  }
}

void SQLServerExecutor::close_all() {
  std::map<std::string, std::shared_ptr<odbc::Connection>> cached;
  std::vector<std::pair<std::string, std::shared_ptr<TransactionEntry>>> open;
  std::vector<std::shared_ptr<odbc::Connection>> own;
  {
    std::lock_guard lock(mutex_);
    ++close_generation_;
    cached.swap(connections_);
    for (const auto& [id, entry] : transactions_) open.emplace_back(id, entry);
    for (const auto& w : own_connections_) {
      if (auto c = w.lock()) own.push_back(std::move(c));
    }
    own_connections_.clear();
  }
  for (auto& [key, c] : cached) {
    // Idle once the running operation has let go; otherwise its last holder closes it.
    // A connection that cannot be closed is simply dropped.
    if (c->interrupt(close_wait)) c->disconnect_quietly();
  }
  // Connections of single operations are closed by those operations once they fail.
  for (auto& c : own) c->interrupt(close_wait);
  for (auto& [id, entry] : open) {
    // Cancelled, so that the rollback does not wait behind a running statement.
    entry->conn->interrupt(close_wait);
    try {
      rollback_transaction(id);
    } catch (...) {
    }
  }
}

}  // namespace lmc
