// The connector's threads against a real WebSocket server on loopback: operations run on the
// worker while the connection's thread keeps the link alive, and stops come from other threads.
#include <gtest/gtest.h>

#include "cloud_link/connector_test_support.h"
#include "database/sqlserver_executor.h"
#include "support/scripted_sql_server.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using test::ConnectorRunner;
using test::kEchoQuery;
using test::lines_starting;
using test::read_until_closed;
using test::RecordingDatabase;
using test::request;
using test::ServerSession;
using test::status_on_disk;
using test::TestServer;
using test::wait_until;

using ConnectorConcurrency = test::ConnectorFixture;

TEST_F(ConnectorConcurrency, SlowOperationsRunInOrderOnOneWorkerWhileKeepAliveGoesOn) {
  struct Seen {
    std::vector<std::string> replies;
    std::vector<int> pongs_before_reply;
  };
  std::mutex mutex;
  Seen seen;
  std::atomic<bool> all{false};
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    for (int id = 1; id <= 3; ++id) {
      std::string text = request(id, "execute_query", "q" + std::to_string(id));
      co_await s.send(std::move(text));
    }
    co_await s.ping();  // behind three queued requests
    for (int i = 0; i < 3; ++i) {
      auto r = co_await s.receive();
      if (!r) co_return;
      std::lock_guard<std::mutex> lock(mutex);
      seen.replies.push_back(*r);
      seen.pongs_before_reply.push_back(s.pongs());
    }
    all = true;
    co_await read_until_closed(s);
  });
  RecordingDatabase db{kEchoQuery};
  db.delay_ms = 250;
  auto settings = test::fast_settings();
  // Far shorter than one operation: a connection thread held by the operation would fail.
  settings.ping_interval = 20;
  settings.pong_timeout = 100;
  settings.cleanup_interval = 40;
  LanternmoorConnector c(server.url(), "tok", settings, db);
  ConnectorRunner runner(c);
  ASSERT_TRUE(wait_until([&] { return all.load(); }));

  std::lock_guard<std::mutex> lock(mutex);
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(seen.replies[id - 1], "{\"id\": " + std::to_string(id) + ", \"response\": {\"success\": true, \"echo\": \"q" +
                                        std::to_string(id) + "\"}}");
  }
  EXPECT_GE(seen.pongs_before_reply.front(), 1) << "the server's ping was answered before the first reply";
  EXPECT_EQ(lines_starting(log, "WARNING"), 0u);
  EXPECT_EQ(server.sessions(), 1);

  const auto calls = db.calls();
  ASSERT_GE(db.count("cleanup_expired_transactions"), 1u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.thread, calls.front().thread) << call.name;
    EXPECT_NE(call.thread, runner.loop_thread()) << call.name;
  }
  EXPECT_EQ(db.max_in_flight(), 1) << "requests and sweeps never overlap";
}

TEST_F(ConnectorConcurrency, KeepAliveGoesOnWhileABackupRuns) {
  // The scripted server stands in for SQL Server: its backup takes far longer than a ping
  // interval, as a real one takes minutes.
  test::ScriptedSqlServer sql;
  test::ScriptedSqlServer::Reply slow;
  slow.delay = std::chrono::milliseconds(600);
  sql.on("BACKUP DATABASE", slow);
  sql.on("FILELISTONLY", test::ScriptedSqlServer::rows(Json::parse(R"([["Sales", "D"], ["Sales_log", "L"]])"),
                                                       Json::parse(R"(["LogicalName", "Type"])")));
  const std::string copy = Json{{"action", "copy_database"},
                                {"id", 9},
                                {"params",
                                 {{"source_server", "db"},
                                  {"source_database", "Sales"},
                                  {"dest_database", "Sales_copy"},
                                  {"use_windows_auth", false},
                                  {"username", "sa"},
                                  {"password", "pw"}}}}
                               .dump();
  std::mutex mutex;
  std::string reply;
  int pings_seen = 0;
  std::atomic<bool> answered{false};
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    std::string text = copy;
    co_await s.send(std::move(text));
    auto r = co_await s.receive();
    {
      std::lock_guard<std::mutex> lock(mutex);
      reply = r.value_or("<ended>");
      pings_seen = s.pings();
    }
    answered = true;
    co_await read_until_closed(s);
  });
  auto settings = test::fast_settings();
  settings.ping_interval = 20;
  settings.pong_timeout = 100;
  SQLServerExecutor database(sql.opener());
  LanternmoorConnector c(server.url(), "tok", settings, database);
  ConnectorRunner runner(c);
  ASSERT_TRUE(wait_until([&] { return answered.load(); }));

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(reply.starts_with(R"({"id": 9, "response": {"success": true, "schema": )")) << reply;
  // A ping is due every 20 ms while the 600 ms backup runs; a busy machine delivers fewer,
  // but a connection thread held up by the backup would send one at most.
  EXPECT_GE(pings_seen, 3) << reply;
  EXPECT_EQ(lines_starting(log, "WARNING"), 0u);
  EXPECT_EQ(server.sessions(), 1);
}

TEST_F(ConnectorConcurrency, StopAfterTheRunEndedClosesTheDatabaseOnThisThread) {
  TestServer server([](ServerSession& s) -> asio::awaitable<void> { co_await read_until_closed(s); });
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(server.url(), "tok", test::fast_settings(), db);
  {
    ConnectorRunner runner(c);  // its loop goes with it once the run has ended
    ASSERT_TRUE(wait_until([&] { return c.connected(); }));
  }
  EXPECT_EQ(c.ws(), nullptr) << "the run let go of its connection on its loop";
  c.stop();
  EXPECT_EQ(status_on_disk(), "stopped");
  EXPECT_EQ(db.close_all_calls(), 1);
}

// A stop while an operation runs: the link closes normally at once. The tray's stop closes the
// database's connections on its own thread at once, which cancels the running statement;
// Ctrl+C's lets the operation finish and only then closes them. Either way the loop runs out
// of work by itself.
TEST_F(ConnectorConcurrency, StopInterruptsTheRunningOperationOrLetsItFinish) {
  const struct {
    RunningOperation running;
    int close_all_calls;
    int while_busy;
  } cases[] = {{RunningOperation::interrupt, 1, 1}, {RunningOperation::finish, 1, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.running == RunningOperation::interrupt ? "interrupt" : "finish");
    std::atomic<int> close_code{0};
    TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
      co_await s.send(request(1));
      co_await read_until_closed(s);
      close_code = s.close_code();
    });
    RecordingDatabase db{kEchoQuery};
    db.delay_ms = 300;
    LanternmoorConnector c(server.url(), "tok", test::fast_settings(), db);

    asio::io_context loop;
    std::atomic<bool> ended{false};
    asio::co_spawn(loop, c.run(), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ended = true;
    });
    std::thread thread([&] { loop.run(); });
    ASSERT_TRUE(wait_until([&] { return db.count("execute_query") == 1; }));
    c.stop(k.running);  // from this thread, while the operation runs on the worker
    thread.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(db.close_all_calls(), k.close_all_calls);
    EXPECT_EQ(db.close_all_while_busy(), k.while_busy);
    EXPECT_TRUE(wait_until([&] { return close_code != 0; }));
    EXPECT_EQ(close_code, 1000);
    EXPECT_EQ(status_on_disk(), "stopped");
    EXPECT_EQ(lines_starting(log, "ERROR"), 0u) << "a reply the closed link cannot take is no fault after a stop";
  }
}

}  // namespace
}  // namespace lmc
