// test_connection: its statement boundary through a scripted session, its failures for real.
#include <gtest/gtest.h>

#include <thread>

#include "database/sqlserver_executor.h"
#include "support/pg_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_sql_server.h"

namespace lmc {
namespace {

const ConnectionParams kConn{"db1", "Sales", false, "sa", "pw"};

// The scripted server stands in for SQL Server, whose "SELECT @@VERSION" PostgreSQL does not know.
TEST(TestConnectionScriptedSession, SendsTheVersionQueryOnItsOwnConnection) {
  test::ScriptedSqlServer server;
  server.on("@@VERSION", test::ScriptedSqlServer::rows(Json::parse(R"([["Microsoft SQL Server 2019 (RTM) - 15.0.2000.5"]])")));
  SQLServerExecutor executor(server.opener());
  test::LogCapture log;
  Json r = executor.test_connection(kConn);
  EXPECT_EQ(r, Json({{"success", true}, {"version", "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5"}}));
  EXPECT_EQ(server.connection_strings(), std::vector<std::string>{SQLServerExecutor::_build_connection_string(kConn)});
  ASSERT_EQ(server.sessions().size(), 1u);
  EXPECT_EQ(server.sessions()[0].login_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(server.sessions()[0].autocommit);
  EXPECT_EQ(server.events(), (std::vector<std::string>{"open", "SELECT @@VERSION", "close", "destroyed"}));
  EXPECT_EQ(executor.cached_connection_count(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(TestConnectionScriptedSession, FailuresAreReportedOnlyInTheResult) {
  struct Case {
    const char* name;
    test::ScriptedSqlServer::Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {"query fails", test::ScriptedSqlServer::failure("[42000] (102) Incorrect syntax"), "[42000] (102) Incorrect syntax"},
      {"no row", test::ScriptedSqlServer::rows(Json::array()), "SELECT @@VERSION returned no row"},
  };
  for (const auto& c : cases) {
    test::ScriptedSqlServer server;
    server.on("@@VERSION", c.reply);
    SQLServerExecutor executor(server.opener());
    test::LogCapture log;
    EXPECT_EQ(executor.test_connection(kConn), Json({{"success", false}, {"error", c.error}})) << c.name;
    EXPECT_EQ(server.events().back(), "destroyed") << c.name;
    EXPECT_TRUE(log.lines().empty()) << c.name;
  }
  test::ScriptedSqlServer unused;
  SQLServerExecutor executor(unused.opener());
  ConnectionParams no_server = kConn;
  no_server.server = nullptr;
  EXPECT_EQ(executor.test_connection(no_server),
            Json({{"success", false}, {"error", "Missing connection parameter: server"}}));
  EXPECT_TRUE(unused.events().empty());
}

class TestConnectionReal : public test::PgTest {};

TEST_F(TestConnectionReal, ServerThatDoesNotKnowTheVersionQueryFails) {
  // A login of its own, so that its sessions can be counted while other tests run.
  const std::string role = unique_name("probe");
  admin_exec("CREATE ROLE " + role + " LOGIN PASSWORD 'pw'");
  ConnectionParams conn = sql_login();
  conn.username = role;
  conn.password = "pw";
  SQLServerExecutor executor;
  test::LogCapture log;
  Json r = executor.test_connection(conn);
  ASSERT_FALSE(r["success"].get<bool>());
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("[42")) << r.dump();  // a syntax error on PostgreSQL
  EXPECT_EQ(r.size(), 2u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(executor.cached_connection_count(), 0u);
  // Its own connection was closed, not left behind (the server notices a close a moment later).
  auto sessions = [&] { return admin_value("SELECT count(*) FROM pg_stat_activity WHERE usename = ?", Json::array({role})); };
  for (int i = 0; i < 200 && sessions() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sessions(), 0);
  admin_exec("DROP ROLE " + role);
}

}  // namespace
}  // namespace lmc
