// The executor against a server that is not there, or says nothing. The driver is pointed at
// the other port through libpq's PGPORT in this process's environment, which only a driver
// loaded into this process sees (under Wine the host's driver keeps the environment the
// program started with).
#include <gtest/gtest.h>

#include "database/sqlserver_executor.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/pg_fixture.h"
#include "support/silent_server.h"
#include "support/websocket_test_server.h"

namespace lmc::test {
namespace {

// The log drops a diagnostic's trailing line break; the start of the line is what counts.
bool logged(const LogCapture& log, const std::string& line_start) {
  for (const auto& line : log.lines()) {
    if (line.rfind(line_start, 0) == 0) return true;
  }
  return false;
}

class Unreachable : public PgTest {
 protected:
  SQLServerExecutor executor;
};

TEST_F(Unreachable, BatchIsAConnectionError) {
  ScopedEnv port("PGPORT", std::to_string(closed_port()));
  LogCapture log;
  const Json r = executor.execute_batch(windows_login(), Json::array());
  EXPECT_FALSE(r["success"]);
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  EXPECT_EQ(r["results"], Json::array());
  EXPECT_TRUE(logged(log, "ERROR - Batch connection error: [08001]")) << r.dump();
}

TEST_F(Unreachable, ExecuteManyWithNoRowsStillConnects) {
  ScopedEnv port("PGPORT", std::to_string(closed_port()));
  LogCapture log;
  const Json r = executor.execute_many(windows_login(), "INSERT INTO no_such_table_anywhere VALUES (?)", Json::array(),
                                       false);
  EXPECT_FALSE(r["success"]);
  EXPECT_TRUE(logged(log, "ERROR - Execute many connection error: [08001]")) << r.dump();
}

TEST_F(Unreachable, QueryIsRefusedAndNothingIsCached) {
  ScopedEnv port("PGPORT", "1");
  LogCapture log;
  Json r = executor.execute_query(sql_login(), "SELECT 1", nullptr, "all", false);
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("[08001]")) << r.dump();
  EXPECT_EQ(log.count("ERROR - Query execution error: " + r["error"].get<std::string>()), 1u);
  EXPECT_EQ(executor.cached_connection_count(), 0u);
}

TEST_F(Unreachable, ServerThatSaysNothingEndsTheConnectionTestAtTheLoginTimeout) {
  SilentServer silent;
  Json r;
  {
    ScopedEnv port("PGPORT", std::to_string(silent.port()));
    SQLServerExecutor fresh;
    r = fresh.test_connection(sql_login());
  }
  ASSERT_FALSE(r["success"].get<bool>());
  EXPECT_NE(r["error"].get<std::string>().find("timeout expired"), std::string::npos) << r.dump();
}

}  // namespace
}  // namespace lmc::test
