// A request's whole road: a WebSocket server standing in for the cloud service sends requests
// to a real connector, whose real database operations reach the test database through the driver
// manager and driver, and the replies come back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "wire/encoder.h"
#include "cloud_link/connector.h"
#include "cloud_link/connector_test_support.h"
#include "support/websocket_test_server.h"
#include "database/sqlserver_executor.h"
#include "support/pg_fixture.h"
#include "support/temp_data_dir.h"
#include "integration/service_path.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using test::ServerSession;
using test::TestServer;

class RequestPath : public test::ServicePath {
 protected:
  static std::string transaction_id_of(const std::string& reply) {
    const Json parsed = Json::parse(reply);
    return parsed["response"].value("transaction_id", std::string());
  }
};

using test::transaction_request;

TEST_F(RequestPath, QueriesAndATransactionThatOutlivesItsConnection) {
  const std::string table = new_table("id int primary key, label text, price numeric(8,2)");
  Json bulk = Json::object();
  bulk["query"] = "INSERT INTO " + table + " (id, label, price) VALUES (?, ?, ?)";
  bulk["rows"] = Json::array({Json::array({1, "caf\xc3\xa9", 1.5}), Json::array({2, "tea", nullptr})});
  const std::string bulk_request = request(1, "execute_many", bulk);
  const std::string begin_request = request(2, "begin_transaction", Json::object());
  const std::string insert_in_tx = "INSERT INTO " + table + " (id, label) VALUES (?, ?)";
  Json select_all = Json::object();
  select_all["query"] = "SELECT id, label FROM " + table + " ORDER BY id";
  select_all["fetch"] = "all";
  const std::string select_request = request(5, "execute_query", select_all);
  Json select_price = Json::object();
  select_price["query"] = "SELECT price FROM " + table + " WHERE id = 1";
  const std::string price_request = request(6, "execute_query", select_price);

  std::atomic<bool> finished{false};
  std::string transaction_id;
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    if (transaction_id.empty()) {
      // First connection: bulk rows, then a transaction left open when the link drops.
      co_await ask(s, bulk_request);
      const std::string begun = co_await ask(s, begin_request);
      transaction_id = transaction_id_of(begun);
      const std::string in_tx = transaction_request(3, "execute_in_transaction", transaction_id, insert_in_tx,
                                                    Json::array({3, "kept"}));
      co_await ask(s, in_tx);
      s.drop();
      co_return;
    }
    // After the reconnection: the transaction is still the database's to commit.
    const std::string commit = transaction_request(4, "commit_transaction", transaction_id);
    co_await ask(s, commit);
    co_await ask(s, select_request);
    co_await ask(s, price_request);
    finished = true;
    co_await s.sleep(std::chrono::seconds(30));
  });

  SQLServerExecutor database;
  LanternmoorConnector connector(server.url(), "integration-token", test::fast_settings(), database);
  {
    test::ConnectorRunner runner(connector);
    ASSERT_TRUE(test::wait_until([&] { return finished.load(); }, std::chrono::seconds(60)));
    connector.stop();
  }

  const auto r = replies();
  ASSERT_EQ(r.size(), 6u);
  // psqlODBC counts the last parameter set of an array execution; the figure is the driver's.
  EXPECT_EQ(r[0], R"({"id": 1, "response": {"success": true, "rowcount": 1}})");
  EXPECT_TRUE(std::regex_match(
      r[1], std::regex(R"(\{"id": 2, "response": \{"success": true, "transaction_id": "[0-9a-f-]{36}"\}\})")));
  EXPECT_EQ(r[2], R"({"id": 3, "response": {"success": true, "rowcount": 1, "columns": [], "data": []}})");
  EXPECT_EQ(r[3], R"({"id": 4, "response": {"success": true}})");
  // psqlODBC reports a query's row count where SQL Server's driver reports -1.
  EXPECT_EQ(r[4], R"({"id": 5, "response": {"success": true, "rowcount": 3, "columns": ["id", "label"], )"
                  R"("data": [[1, "caf\u00e9"], [2, "tea"], [3, "kept"]]}})");
  // A fixed-point value has no JSON form: the request fails and says so.
  const auto decimal = Json::parse(r[5])["response"];
  EXPECT_FALSE(decimal["success"].get<bool>());
  EXPECT_NE(decimal["error"].get<std::string>().find("fixed-point decimal"), std::string::npos) << r[5];
}

// A million rows, about 50 MB of reply, from the test database through the driver, over a link
// the service compresses: the reply arrives byte for byte as the rows are, in a fraction of its
// size on the wire.
TEST_F(RequestPath, AMillionRowResultArrivesWholeOverACompressedLink) {
  constexpr int kRows = 1000000;
  Json params = Json::object();
  params["query"] = "SELECT i AS id, i * 7 AS cents, CAST('customer ' || i AS varchar(20)) AS name, "
                    "'city ' || (i % 100) AS city, (i % 2 = 0) AS active FROM generate_series(1, " +
                    std::to_string(kRows) + ") AS i";
  params["fetch"] = "all";
  const std::string query_request = request(1, "execute_query", params);

  std::string expected = R"({"id": 1, "response": {"success": true, "rowcount": )" + std::to_string(kRows) +
                         R"(, "columns": ["id", "cents", "name", "city", "active"], "data": [)";
  for (int i = 1; i <= kRows; ++i) {
    if (i > 1) expected += ", ";
    const std::string n = std::to_string(i);
    expected += "[" + n + ", " + std::to_string(i * 7) + ", \"customer " + n + "\", \"city " + std::to_string(i % 100) +
                "\", " + (i % 2 == 0 ? "true" : "false") + "]";
  }
  expected += "]}}";

  std::string reply;
  std::atomic<bool> done{false};
  std::atomic<bool> compressed{false};
  std::atomic<std::uint64_t> wire_in{0};
  TestServer server(
      [&](ServerSession& s) -> asio::awaitable<void> {
        co_await s.send(query_request);
        reply = (co_await s.receive()).value_or("<connection ended>");
        compressed = s.compressed();
        wire_in = s.bytes_read();
        done = true;
        for (;;) {
          if (!co_await s.receive()) break;
        }
      },
      test::TestServerOptions::compressing());

  SQLServerExecutor database;
  std::optional<LanternmoorConnector> connector;
  connector.emplace(server.url(), "integration-token", test::fast_settings(), database);
  {
    test::ConnectorRunner runner(*connector);
    ASSERT_TRUE(test::wait_until([&] { return done.load(); }, std::chrono::seconds(120)));
    connector->stop();
    // The worker may still be letting the large result go, and tells the loop when done: the
    // connector, which joins it, goes before the loop does.
    runner.cancel();
    ASSERT_TRUE(runner.wait_done());
    connector.reset();
  }
  ASSERT_TRUE(compressed);
  ASSERT_EQ(reply.size(), expected.size()) << reply.substr(0, 300);
  const auto differs = std::mismatch(reply.begin(), reply.end(), expected.begin());
  EXPECT_TRUE(differs.first == reply.end()) << "first difference at byte " << (differs.first - reply.begin()) << ": "
                                             << std::string(differs.first, reply.end()).substr(0, 80);
  EXPECT_LT(wire_in.load(), expected.size() / 4) << "on the wire: " << wire_in.load() << " of " << expected.size();
}

}  // namespace
}  // namespace lmc
