// Tray mode's Stop and Exit while a batch runs against the test database: the operation is
// interrupted (its statement cancelled, its work rolled back) or has just finished, and either
// way its reply reaches the service before the normal close, and the database agrees with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "app/json.h"
#include "database/sqlserver_executor.h"
#include "front_ends/tray/tray_application.h"
#include "front_ends/tray_mode_fixture.h"
#include "platform/machine_lock.h"
#include "support/log_capture.h"
#include "support/pg_fixture.h"
#include "support/saved_configuration.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one scenario for each menu entry, Stop and Exit, given as a member function to call on the
// application. The test service sends a batch of one sleep and many inserts, the entry is chosen
// once the batch is seen in the database, and the service records what it hears until the close.
// Only after the connector threads are over are the stored rows counted and compared with the
// reply.
struct TrayEnd {
  const char* name;
  void (TrayApplication::*choose)();
};

// GoogleTest finds this by argument-dependent lookup and prints the entry's name in place of the
// struct's raw bytes.
void PrintTo(const TrayEnd& e, std::ostream* os) { *os << e.name; }

class TrayStopDuringWork : public test::PgTest, public ::testing::WithParamInterface<TrayEnd> {
 protected:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(platform::machine_lock_file(lock_name_), ec);
    // The override hides the base's teardown, so it is called here; the removal above reports
    // through an error code and cannot throw past this call.
    test::PgTest::TearDown();
  }
  TraySettings settings() const {
    TraySettings s;
    s.lock_name = lock_name_;
    s.make_database = [] { return std::make_unique<SQLServerExecutor>(); };
    return test::fast(s);
  }

  test::TempDataDir dir_;
  test::LogCapture log_;
  std::string lock_name_ = test::unique_lock_name();
};

constexpr int kInserts = 3000;

TEST_P(TrayStopDuringWork, TheBatchUnderWayIsAnsweredBeforeTheNormalCloseAndTheDatabaseAgrees) {
  const std::string table = new_table("n integer");
  // The alias puts the table's name into the sleep's text, so that a search by that name can find
  // the batch at its first statement, before an insert runs.
  Json operations = Json::array();
  // Stop comes while the server sleeps, the inserts still to run.
  operations.push_back(Json{{"query", "SELECT pg_sleep(1) AS before_" + table}});
  for (int i = 0; i < kInserts; ++i) {
    operations.push_back(Json{{"query", "INSERT INTO " + table + " (n) VALUES (?)"}, {"params", Json::array({i})}});
  }
  Json request = Json::object();
  request["action"] = "execute_batch";
  request["id"] = 1;
  request["params"] = with_sql_login(Json{{"operations", std::move(operations)}});
  const std::string request_text = request.dump();

  // The service's handler holds references to this recorder and to the request text; both are
  // declared before the service and so are destroyed after it.
  test::HeardUntilClosed heard;
  test::TestServer service([&](test::ServerSession& s) -> asio::awaitable<void> {
    co_await s.send(request_text);
    co_await heard.listen(s);
  });
  test::save_configuration(service.url(), "tray-token");
  TrayApplication app(settings());
  app.on_start();
  ASSERT_TRUE(test::wait_until([&] { return statement_seen(table); }, 60s));

  (app.*GetParam().choose)();
  ASSERT_TRUE(test::wait_until([&] { return heard.ended(); }, 60s));
  ASSERT_TRUE(app.wait_for_connector_threads(60s));
  EXPECT_EQ(heard.close_code(), 1000);
  // Counted after the threads have ended, so the connector can no longer commit or roll back
  // between the reply and this count.
  const Json stored = admin_value("SELECT count(*) FROM " + table);
  const auto messages = heard.messages();
  ASSERT_EQ(messages.size(), 1u) << "one reply before the close; the table holds " << stored << " rows";
  const Json reply = Json::parse(messages[0]);
  EXPECT_EQ(reply["id"], 1);
  // Stop races with the batch, so both outcomes pass, but each is tied to one count: 3000 rows or
  // none. A partly stored batch fails either way.
  if (reply["response"]["success"] == true) {
    // The sleep has a result too: 1 + 3000 = 3001 results for 3000 rows.
    EXPECT_EQ(reply["response"]["results"].size(), 1u + kInserts) << messages[0];
    EXPECT_EQ(stored, kInserts) << "a success reports work that is there";
  } else {
    EXPECT_FALSE(reply["response"].value("error", "").empty()) << messages[0];
    EXPECT_EQ(stored, 0) << "a failure leaves nothing behind: " << messages[0];
  }
}

INSTANTIATE_TEST_SUITE_P(MenuEntries, TrayStopDuringWork,
                         ::testing::Values(TrayEnd{"Stop", &TrayApplication::on_stop},
                                           TrayEnd{"Exit", &TrayApplication::on_exit}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace lmc
