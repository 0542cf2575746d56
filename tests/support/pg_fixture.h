#pragma once
// The real test database (scripts/test-services): PostgreSQL through unixODBC and psqlODBC,
// registered under the SQL Server driver's name, so the executor's own connection strings
// reach it. Without the LMC_TEST_PG_* variables the tests skip; with LMC_REQUIRE_POSTGRES=1
// they fail instead.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/json.h"
#include "database/database_operations.h"
#include "database/odbc/odbc.h"

namespace lmc::test {

struct PgEnv {
  std::string server;
  std::string database;
  std::string user;
  std::string password;
};

// Null when the test database is not configured.
const PgEnv* pg_env();

// The environment variable's value; none when it is unset or empty.
std::optional<std::string> env_text(const char* name);

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Drops the tables new_table made.
  void TearDown() override;

  const PgEnv& env() const { return *env_; }
  // A SQL login with the test role's password.
  ConnectionParams sql_login() const;
  // The "Windows authentication" form: no UID, the operating-system user's trusted role.
  ConnectionParams windows_login() const;
  // A request's `params` with the SQL login added, as the service sends them.
  Json with_sql_login(Json params) const;

  // Statements of the test itself, as the superuser over its own connection (autocommit on).
  void admin_exec(const std::string& sql);
  Json admin_rows(const std::string& sql, const Json& params = nullptr);
  Json admin_value(const std::string& sql, const Json& params = nullptr);
  // Ends the session of that server process as a server restart or an administrator would,
  // and returns once it is gone.
  void terminate_backend(const Json& pid);
  // Whether another session runs, or last ran, a statement whose text holds `marker` (a name
  // of new_table's): the sign that an operation under test has reached the server.
  bool statement_seen(const std::string& marker);

  // Creates a table with a name of its own that the SQL login may use; answers the name.
  // It is dropped when the test ends.
  std::string new_table(const std::string& columns);

  // A name no other test process uses at the same time.
  static std::string unique_name(const std::string& prefix);

 private:
  const PgEnv* env_ = nullptr;
  std::unique_ptr<odbc::Connection> admin_;
  std::vector<std::string> tables_;
};

// Sets an environment variable for the life of the object (libpq reads PGPORT at each connect).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace lmc::test
