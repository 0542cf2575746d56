// test_connection: its statement boundary through a scripted session, its failures for real.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "database/sqlserver_executor.h"
#include "support/environment.h"
#include "support/pg_fixture.h"
#include "support/log_capture.h"

namespace lmc {
namespace {

// Stands in for a SQL Server session, whose "SELECT @@VERSION" PostgreSQL does not know: it
// records what is sent and answers with scripted rows.
struct ScriptedSession final : Session {
  struct Script {
    std::string connection_string;
    SessionOptions options;
    std::vector<std::string> statements;
    Json rows;
    std::string fail_with;  // a query failure, when set
    bool closed = false;
    bool destroyed = false;
  };
  explicit ScriptedSession(Script& s) : script(s) {}
  ~ScriptedSession() override { script.destroyed = true; }
  Json query(const std::string& sql, const Json&) override {
    script.statements.push_back(sql);
    if (!script.fail_with.empty()) throw std::runtime_error(script.fail_with);
    return script.rows;
  }
  void close() override { script.closed = true; }
  Script& script;
};

SessionOpener scripted(ScriptedSession::Script& script) {
  return [&script](const std::string& cs, const SessionOptions& options) {
    script.connection_string = cs;
    script.options = options;
    return std::make_unique<ScriptedSession>(script);
  };
}

const ConnectionParams kConn{"db1", "Sales", false, "sa", "pw"};

TEST(TestConnectionScriptedSession, SendsTheVersionQueryOnItsOwnConnection) {
  ScriptedSession::Script script;
  script.rows = Json::parse(R"([["Microsoft SQL Server 2019 (RTM) - 15.0.2000.5"]])");
  SQLServerExecutor executor(scripted(script));
  test::LogCapture log;
  Json r = executor.test_connection(kConn);
  EXPECT_EQ(r, Json({{"success", true}, {"version", "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5"}}));
  EXPECT_EQ(script.connection_string, SQLServerExecutor::_build_connection_string(kConn));
  EXPECT_EQ(script.options.login_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(script.options.autocommit);
  EXPECT_EQ(script.statements, std::vector<std::string>{"SELECT @@VERSION"});
  EXPECT_TRUE(script.closed);
  EXPECT_TRUE(script.destroyed);
  EXPECT_EQ(executor.cached_connection_count(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(TestConnectionScriptedSession, FailuresAreReportedOnlyInTheResult) {
  struct Case {
    const char* name;
    Json rows;
    std::string fail_with;
    std::string error;
  };
  const Case cases[] = {
      {"query fails", nullptr, "[42000] (102) Incorrect syntax", "[42000] (102) Incorrect syntax"},
      {"no row", Json::array(), "", "SELECT @@VERSION returned no row"},
  };
  for (const auto& c : cases) {
    ScriptedSession::Script script;
    script.rows = c.rows;
    script.fail_with = c.fail_with;
    SQLServerExecutor executor(scripted(script));
    test::LogCapture log;
    EXPECT_EQ(executor.test_connection(kConn), Json({{"success", false}, {"error", c.error}})) << c.name;
    EXPECT_TRUE(script.destroyed) << c.name;
    EXPECT_TRUE(log.lines().empty()) << c.name;
  }
  ScriptedSession::Script unused;
  SQLServerExecutor executor(scripted(unused));
  ConnectionParams no_server = kConn;
  no_server.server = nullptr;
  EXPECT_EQ(executor.test_connection(no_server),
            Json({{"success", false}, {"error", "Missing connection parameter: server"}}));
  EXPECT_TRUE(unused.statements.empty());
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

TEST_F(TestConnectionReal, ServerThatSaysNothingEndsAtTheLoginTimeout) {
  if (!test::host_environment_reachable()) GTEST_SKIP() << "the driver does not see PGPORT changes here";
  // Accepts the connection and never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<boost::asio::ip::tcp::socket> held;
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  accept();
  std::thread server([&] { io.run(); });
  test::ScopedEnv port("PGPORT", std::to_string(acceptor.local_endpoint().port()));
  SQLServerExecutor executor;
  Json r = executor.test_connection(sql_login());
  boost::asio::post(io, [&] { acceptor.close(); held.clear(); });
  server.join();
  ASSERT_FALSE(r["success"].get<bool>());
  EXPECT_NE(r["error"].get<std::string>().find("timeout expired"), std::string::npos) << r.dump();
}

}  // namespace
}  // namespace lmc
