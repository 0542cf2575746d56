/*
 * Connects database tests to a PostgreSQL server described by environment variables, and skips or
 * fails them when it is not configured. Statements that prepare, inspect or clean up share one
 * administrative connection, opened on first use and separate from those under test. Tables made
 * through new_table are remembered and dropped in TearDown.
 */
#include "support/pg_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "database/sqlserver_executor.h"
#include "platform/process.h"
#include "support/environment.h"

namespace lmc::test {

// An empty variable counts as unset, so pg_env() also rejects an empty password.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

const PgEnv* pg_env() {
  // Read once per process: variables changed after the first call have no effect on the result.
  static const std::optional<PgEnv> env = []() -> std::optional<PgEnv> {
    auto server = env_text("LMC_TEST_PG_SERVER");
    auto database = env_text("LMC_TEST_PG_DATABASE");
    auto user = env_text("LMC_TEST_PG_USER");
    auto password = env_text("LMC_TEST_PG_PASSWORD");
    if (!server || !database || !user || !password) return std::nullopt;
    return PgEnv{*server, *database, *user, *password};
  }();
  return env ? &*env : nullptr;
}

void PgTest::SetUp() {
  env_ = pg_env();
  if (env_ == nullptr) {
    if (env_text("LMC_REQUIRE_POSTGRES") == "1") {
      FAIL() << "LMC_REQUIRE_POSTGRES=1 but the LMC_TEST_PG_* variables are not set: run "
                "eval \"$(scripts/test-services start)\"";
    }
    GTEST_SKIP() << "no test database: run eval \"$(scripts/test-services start)\" to run the database tests";
  }
}

void PgTest::TearDown() {
  // GoogleTest calls TearDown even after SetUp skipped or failed. The list is then empty, so no
  // connection is attempted without an environment.
  for (const auto& t : tables_) admin_exec("DROP TABLE IF EXISTS " + t);
  tables_.clear();
}

ConnectionParams PgTest::sql_login() const {
  return ConnectionParams{env_->server, env_->database, false, env_->user, env_->password};
}

ConnectionParams PgTest::windows_login() const {
  return ConnectionParams{env_->server, env_->database, true, nullptr, nullptr};
}

void PgTest::admin_exec(const std::string& sql) { admin_rows(sql); }

Json PgTest::with_sql_login(Json params) const {
  params["server"] = env_->server;
  params["database"] = env_->database;
  params["use_windows_auth"] = false;
  params["username"] = env_->user;
  params["password"] = env_->password;
  return params;
}

// A statement without a result set, such as CREATE TABLE, gives an empty array, which lets
// admin_exec share this path.
Json PgTest::admin_rows(const std::string& sql, const Json& params) {
  if (!admin_) {
    admin_ = std::make_unique<odbc::Connection>();
    admin_->connect(SQLServerExecutor::_build_connection_string(windows_login()), std::chrono::seconds(30), true);
  }
  odbc::Statement stmt(*admin_);
  stmt.execute(sql, params);
  Json rows = Json::array();
  if (stmt.has_result_set()) stmt.fetch(rows);
  return rows;
}

// Takes the first column of the first row; no rows at all give a JSON null.
Json PgTest::admin_value(const std::string& sql, const Json& params) {
  Json rows = admin_rows(sql, params);
  return rows.empty() ? Json() : rows[0][0];
}

// A failed assertion returns from this helper only, and the calling test goes on. The wait has no
// time limit of its own.
void PgTest::terminate_backend(const Json& pid) {
  ASSERT_TRUE(pid.is_number_integer()) << pid.dump();
  ASSERT_EQ(admin_value("SELECT pg_terminate_backend(CAST(? AS integer))", Json::array({pid})), true);
  // The signal is only sent; the session ends when the server process acts on it.
  while (admin_value("SELECT EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = CAST(? AS integer))", Json::array({pid})) != false) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PgTest::statement_seen(const std::string& marker) {
  // The query's own session is left out, so it cannot find itself. PostgreSQL keeps showing an
  // idle session's last statement, so a finished one counts too. In the marker, % and _ act as
  // wildcards: "a_b" also matches "axb".
  const Json n = admin_value("SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query LIKE ?",
                             Json::array({"%" + marker + "%"}));
  return n.is_number() && n != 0;
}

std::string PgTest::new_table(const std::string& columns) {
  const std::string t = unique_name("t");
  admin_exec("CREATE TABLE " + t + " (" + columns + ")");
  // Remembered before the GRANT, so the table is still dropped if that statement throws. The grant
  // is needed because the administrative connection created the table, while tests may log in as
  // the configured user.
  tables_.push_back(t);
  admin_exec("GRANT ALL ON " + t + " TO " + env_->user);
  return t;
}

// The process id separates test programs running at once and the counter separates calls within
// one: process 4711 gets t_4711_0, then t_4711_1.
std::string PgTest::unique_name(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "_" + std::to_string(platform::current_pid()) + "_" + std::to_string(n++);
}

// The old value is read in the initialiser list, before the body overwrites it; nullopt records
// that the variable was absent, and the destructor then removes it again.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name), previous_(get_env(name)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

}  // namespace lmc::test
