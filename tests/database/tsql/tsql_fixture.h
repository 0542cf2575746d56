#pragma once
// The T-SQL test server (scripts/test-services): a server that speaks SQL Server's protocol and
// dialect, reached through unixODBC and FreeTDS registered under the SQL Server driver's name.
// This program points the driver manager at that registration for itself (ODBCSYSINI) and
// gives FreeTDS the port (TDSPORT), so the executor's own connection strings reach the server
// unchanged. Without the LMC_TEST_TSQL_* variables the tests skip; with LMC_REQUIRE_TSQL=1
// they fail instead.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/json.h"
#include "database/database_operations.h"
#include "database/odbc/odbc.h"

namespace lmc::test {

class TsqlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Drops the databases new_database made.
  void TearDown() override;

  const std::string& server() const;
  // The server's SQL login on that database.
  ConnectionParams login(const std::string& database = "master") const;

  // Statements of the test itself, over its own connection to the database (autocommit on).
  Json exec(const std::string& database, const std::string& sql, const Json& params = nullptr);

  // Ends that session (@@SPID, which is the pid of its server process) from another one, as an
  // administrator's KILL or a server restart would, and returns once that process is gone.
  void kill_session(const Json& spid);

  // Creates a database with a name of its own, dropped when the test ends; answers the name.
  std::string new_database();
  static std::string unique_name(const std::string& prefix);

 private:
  std::map<std::string, std::unique_ptr<odbc::Connection>> connections_;
  std::vector<std::string> databases_;
};

}  // namespace lmc::test
