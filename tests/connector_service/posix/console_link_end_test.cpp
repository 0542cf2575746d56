// The connector program in console mode against a loopback service and the test database: a
// reply under way when the link ends goes out before the close, whether the end is the user's
// (SIGTERM, Ctrl+C) or the service's (a frame that breaks the protocol).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "app/json.h"
#include "local_state/config_manager.h"
#include "support/pg_fixture.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace std::chrono_literals;

class ConsoleProgram : public test::PgTest {
 protected:
  void TearDown() override {
    // A program the test left running is ended outright: its end is not under test there.
    boost::system::error_code ec;  // a child already reaped is no longer running
    if (child_ && child_->running(ec)) child_->terminate(ec);
    test::PgTest::TearDown();
  }

  // Starts `LanternmoorConnector --console` configured for `url`, its output into files.
  void start_connector(const std::string& url) {
    ConfigManager config;
    config.save_config(Json{{"connector_token", "console-token"}, {"server_url", url},
                            {"configured_at", "2026-01-01T00:00:00"}});
    FILE* out = std::fopen(out_path().c_str(), "w");
    FILE* err = std::fopen(err_path().c_str(), "w");
    ASSERT_TRUE(out && err);
    child_.emplace(io_, LMC_CONNECTOR_EXE, std::vector<std::string>{"--console"}, bp::process_stdio{nullptr, out, err});
    std::fclose(out);
    std::fclose(err);
  }

  // Sends `signal` and answers the exit code, or -1 when the program outlives the wait.
  int end_connector(int signal) {
    ::kill(child_->id(), signal);
    if (!test::wait_until([&] { return !child_->running(); }, 120s)) return -1;
    return child_->exit_code();
  }

  std::string printed() const { return test::read_file(out_path()); }
  std::string log() const { return test::read_file(err_path()); }

  static std::string request(const std::string& action, Json params) {
    Json r = Json::object();
    r["action"] = action;
    r["id"] = 1;
    r["params"] = std::move(params);
    return r.dump();
  }

 private:
  std::filesystem::path out_path() const { return dir_.program_data() / "stdout.txt"; }
  std::filesystem::path err_path() const { return dir_.program_data() / "stderr.txt"; }

  test::TempDataDir dir_;
  asio::io_context io_;
  std::optional<bp::process> child_;
};

// ---- A stop by signal while an operation runs -------------------------------------------

enum class Work { batch, bulk_insert };

struct SignalCase {
  const char* name;
  Work work;
  int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class ConsoleStop : public ConsoleProgram, public ::testing::WithParamInterface<SignalCase> {};

constexpr int kBatchInserts = 3000;
constexpr int kBulkRows = 100000;

// The operation finishes: its reply (success, with its counts) goes out before the closing
// handshake, and the database holds what the reply reports.
TEST_P(ConsoleStop, TheOperationUnderWayIsAnsweredBeforeTheNormalClose) {
  const SignalCase& c = GetParam();
  std::string table;
  std::string request_text;
  if (c.work == Work::batch) {
    table = new_table("n integer");
    Json operations = Json::array();
    // The signal comes while the server sleeps; the inserts are still to run after it.
    operations.push_back(Json{{"query", "SELECT pg_sleep(1) AS before_" + table}});
    for (int i = 0; i < kBatchInserts; ++i) {
      operations.push_back(Json{{"query", "INSERT INTO " + table + " (n) VALUES (?)"}, {"params", Json::array({i})}});
    }
    request_text = request("execute_batch", with_sql_login(Json{{"operations", std::move(operations)}}));
  } else {
    // Checking row 0 takes the server a second: the bulk insert is surely under way at the signal.
    table = new_table("n integer CHECK (n <> 0 OR pg_sleep(1)::text = '')");
    Json rows = Json::array();
    for (int i = 0; i < kBulkRows; ++i) rows.push_back(Json::array({i}));
    request_text = request("execute_many", with_sql_login(Json{{"query", "INSERT INTO " + table + " (n) VALUES (?)"},
                                                               {"rows", std::move(rows)}}));
  }

  test::HeardUntilClosed heard;
  test::TestServer service([&](test::ServerSession& s) -> asio::awaitable<void> {
    co_await s.send(request_text);
    co_await heard.listen(s);
  });
  start_connector(service.url());
  ASSERT_TRUE(test::wait_until([&] { return statement_seen(table); }, 60s)) << log();

  EXPECT_EQ(end_connector(c.signal), 0) << log();
  const std::string out = printed();
  EXPECT_TRUE(out.ends_with("\nStopped.\n")) << out;
  ASSERT_TRUE(test::wait_until([&] { return heard.ended(); }));
  EXPECT_EQ(heard.close_code(), 1000);
  const Json stored = admin_value("SELECT count(*) FROM " + table);
  const auto messages = heard.messages();
  ASSERT_EQ(messages.size(), 1u) << "one reply before the close; the table holds " << stored << " rows; log:\n" << log();
  const Json reply = Json::parse(messages[0]);
  EXPECT_EQ(reply["id"], 1);
  ASSERT_EQ(reply["response"]["success"], true) << messages[0];
  if (c.work == Work::batch) {
    const Json& results = reply["response"]["results"];
    ASSERT_EQ(results.size(), 1u + kBatchInserts);
    int inserted = 0;
    for (std::size_t i = 1; i < results.size(); ++i) {
      EXPECT_EQ(results[i], (Json{{"success", true}, {"rowcount", 1}})) << i;
      inserted += results[i].value("rowcount", 0);
    }
    EXPECT_EQ(stored, inserted);
  } else {
    // psqlODBC counts the last parameter set of an array execution; every row was committed.
    EXPECT_EQ(reply["response"]["rowcount"], 1) << messages[0];
    EXPECT_EQ(stored, kBulkRows);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleStop,
                         ::testing::Values(SignalCase{"BatchThenSigterm", Work::batch, SIGTERM},
                                           SignalCase{"BatchThenCtrlC", Work::batch, SIGINT},
                                           SignalCase{"BulkInsertThenSigterm", Work::bulk_insert, SIGTERM},
                                           SignalCase{"BulkInsertThenCtrlC", Work::bulk_insert, SIGINT}),
                         [](const auto& c) { return std::string(c.param.name); });

// ---- A bad frame from the service while an operation runs ---------------------------------

class ConsoleBadFrame : public ConsoleProgram, public ::testing::WithParamInterface<test::BadFrame> {};

// The insert under way when the bad frame comes is answered first; then the connector fails the
// connection with the protocol's code for that frame.
TEST_P(ConsoleBadFrame, TheInsertUnderWayIsAnsweredBeforeTheProtocolClose) {
  const test::BadFrame& bad = GetParam();
  const std::string table = new_table("n integer");
  const std::string request_text =
      request("execute_query", with_sql_login(Json{{"query", "INSERT INTO " + table + " (n) SELECT 1 FROM pg_sleep(0.5)"}}));

  test::HeardUntilClosed heard;
  std::atomic<bool> bad_frame_due{false};
  std::atomic<int> sessions{0};
  test::TestServer service([&](test::ServerSession& s) -> asio::awaitable<void> {
    if (sessions++ > 0) {  // the connector dials again after the close: held until the test ends
      test::HeardUntilClosed later;
      co_await later.listen(s);
      co_return;
    }
    co_await s.send(request_text);
    while (!bad_frame_due) co_await s.sleep(2ms);
    co_await s.send_raw(bad.bytes);
    co_await heard.listen(s);
  });
  start_connector(service.url());
  ASSERT_TRUE(test::wait_until([&] { return statement_seen(table); }, 60s)) << log();
  bad_frame_due = true;

  ASSERT_TRUE(test::wait_until([&] { return heard.ended(); }, 60s));
  EXPECT_EQ(heard.messages(),
            std::vector<std::string>{R"({"id": 1, "response": {"success": true, "rowcount": 1, "columns": [], "data": []}})"})
      << "log:\n" << log();
  EXPECT_EQ(heard.close_code(), bad.close_code);
  EXPECT_EQ(admin_value("SELECT count(*) FROM " + table), 1);
}

INSTANTIATE_TEST_SUITE_P(Frames, ConsoleBadFrame, ::testing::ValuesIn(test::bad_frames()),
                         [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace lmc
