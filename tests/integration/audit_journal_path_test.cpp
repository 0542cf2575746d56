// The audit journal after a tour of requests through a real connector to the test database:
// each line against the reply it stands for, and nothing of a password or a parameter value.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "cloud_link/audit_journal.h"
#include "cloud_link/connector.h"
#include "cloud_link/connector_test_support.h"
#include "cloud_link/site_policy.h"
#include "cloud_link/telemetry.h"
#include "database/sqlserver_executor.h"
#include "support/pg_fixture.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"
#include "integration/service_path.h"
#include "wire/encoder.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using test::ServerSession;
using test::TestServer;

// 24 characters end inside the select's text: "SELECT id, label FROM " is 22 long, so the
// journal's copy stops two characters into the table name. The same constant goes into the policy
// and into the expected text.
constexpr std::size_t kQueryChars = 24;
// Bound as a parameter in requests 2 and 4 and read back by the select of request 6, so a journal
// that copied either parameters or result rows would contain it.
const std::string kSecretValue = "parameter-value-7f3a";

using JournalPath = test::ServicePath;

// Nine requests with ids 1 to 9 are sent one at a time, each after the reply to the one before.
// Line i of the journal therefore stands for reply i and for the request with id i + 1, and the
// checks by index below rest on that order.
TEST_F(JournalPath, EachRequestHasALineThatMatchesItsReply) {
  const std::string table = new_table("id int primary key, label text");
  Json many = Json::object();
  many["query"] = "INSERT INTO " + table + " (id, label) VALUES (?, ?)";
  many["rows"] = Json::array({Json::array({1, kSecretValue}), Json::array({2, "tea"})});
  Json select = Json::object();
  select["query"] = "SELECT id, label FROM " + table + " ORDER BY id";
  Json broken = Json::object();
  broken["query"] = "SELECT no_such_column FROM " + table;
  Json copy = Json::object();
  copy["source_server"] = env().server;
  // Only requests whose text is known beforehand; 4 and 5 need the transaction id from the reply
  // to 3 and are built inside the session.
  const std::vector<std::string> first = {
      R"({"action": "ping", "id": 1})",
      request(2, "execute_many", many),
      request(3, "begin_transaction", Json::object()),
  };
  const std::string select_request = request(6, "execute_query", select);
  const std::string broken_request = request(7, "execute_query", broken);
  Json refused = Json::object();
  refused["action"] = "copy_database";
  refused["id"] = 8;
  refused["params"] = copy;
  const std::string refused_request = encode_wire(refused);
  const std::string unknown_request = R"({"action": "shred", "id": 9})";
  const std::string insert = "INSERT INTO " + table + " (id, label) VALUES (?, ?)";

  // Set after the last reply. tx needs no lock of its own: it is written before this flag is
  // stored and read by the test only after the flag is seen.
  std::atomic<bool> finished{false};
  std::string tx;
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    for (const std::string& r : first) {
      const std::string reply = co_await ask(s, r);
      const Json parsed = Json::parse(reply);
      // The replies pass through one loop, and a reply without a transaction id, such as ping's,
      // must leave tx alone.
      if (parsed["response"].contains("transaction_id")) tx = parsed["response"]["transaction_id"];
    }
    const std::string in_tx = test::transaction_request(4, "execute_in_transaction", tx, insert, Json::array({3, kSecretValue}));
    co_await ask(s, in_tx);
    const std::string commit = test::transaction_request(5, "commit_transaction", tx);
    co_await ask(s, commit);
    co_await ask(s, select_request);
    co_await ask(s, broken_request);
    co_await ask(s, refused_request);
    co_await ask(s, unknown_request);
    finished = true;
    // Keeps the handler from returning while the test notices the flag and stops the connector.
    co_await s.sleep(std::chrono::seconds(30));
  });

  const auto policy = std::make_shared<const SitePolicy>(SitePolicy::parse(
      R"({"denied_actions": ["copy_database"], "audit": {"enabled": true, "include_query_text": true, "max_query_chars": )" +
          std::to_string(kQueryChars) + "}}",
      "policy.json"));
  const auto file = data_.data_dir() / "audit.log";
  std::filesystem::create_directories(data_.data_dir());
  SQLServerExecutor database;
  // Holds a plain pointer to the executor, which is declared first and so destroyed later. The
  // test's own shared pointer keeps the journal reachable once the connector is gone.
  auto telemetry = std::make_shared<ConnectorTelemetry>(std::make_unique<AuditJournal>(file), &database);
  ConnectorSettings settings = test::fast_settings();
  settings.policy = policy;
  settings.observer = telemetry;
  {
    // The inner scope destroys the runner and then the connector before the journal is flushed and
    // read.
    LanternmoorConnector connector(server.url(), "journal-token", settings, database);
    test::ConnectorRunner runner(connector);
    ASSERT_TRUE(test::wait_until([&] { return finished.load(); }, std::chrono::seconds(60)));
    connector.stop();
  }
  telemetry->journal()->flush();

  const std::string text = test::read_file(file);
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  const auto r = replies();
  // Three requests from the list and six built one by one; both sizes are asserted because
  // everything after this indexes up to 8.
  ASSERT_EQ(r.size(), 9u);
  ASSERT_EQ(lines.size(), r.size()) << text;

  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    const Json reply = Json::parse(r[i]);
    const Json& response = reply["response"];
    EXPECT_EQ(lines[i]["id"], display_text(reply["id"]));
    EXPECT_EQ(lines[i]["success"], response["success"]);
    // Measured on the reply as received; text dumped again from the parsed JSON could differ in
    // length.
    EXPECT_EQ(lines[i]["reply_bytes"], r[i].size());
    EXPECT_TRUE(std::regex_match(lines[i]["time"].get<std::string>(), utc));
    EXPECT_GE(lines[i]["duration_ms"].get<double>(), 0.0);
    if (!response["success"].get<bool>()) {
      const std::string error = response["error"];
      // Without a line break find gives npos and the whole error is expected; otherwise only its
      // first line.
      EXPECT_EQ(lines[i]["error"], error.substr(0, error.find('\n')));
    }
  }
  const std::vector<std::string> actions = {"ping", "execute_many", "begin_transaction", "execute_in_transaction",
                                            "commit_transaction", "execute_query", "execute_query", "copy_database",
                                            "shred"};
  for (std::size_t i = 0; i < actions.size(); ++i) EXPECT_EQ(lines[i]["action"], actions[i]);

  // Where the request went and as whom; a transaction's own requests name it instead.
  for (std::size_t i : {1u, 2u, 5u, 6u}) {
    EXPECT_EQ(lines[i]["server"], env().server);
    EXPECT_EQ(lines[i]["database"], env().database);
    EXPECT_EQ(lines[i]["login"], env().user);
  }
  EXPECT_FALSE(lines[0].contains("server"));
  // The begin request is in both groups: it names a server, and its reply supplies the id.
  for (std::size_t i : {2u, 3u, 4u}) EXPECT_EQ(lines[i]["transaction_id"], tx);

  // Rows: affected by the insert, returned by the select.
  EXPECT_EQ(lines[1]["rows"], Json::parse(r[1])["response"]["rowcount"]);
  EXPECT_EQ(lines[3]["rows"], 1);
  // Two rows from execute_many and one from the transaction, committed before the select ran.
  EXPECT_EQ(lines[5]["rows"], 3);

  // The query text, cut at the site's bound; none for actions without one.
  EXPECT_EQ(lines[5]["query"], select["query"].get<std::string>().substr(0, kQueryChars));
  EXPECT_FALSE(lines[0].contains("query"));

  EXPECT_EQ(lines[6]["success"], false);
  // A request turned down by denied_actions still gets its line, marked with the kind of rule that
  // refused it.
  EXPECT_EQ(lines[7]["refused"], "action");
  EXPECT_EQ(lines[8]["error"], "Unknown action: shred");

  EXPECT_EQ(text.find(kSecretValue), std::string::npos);
  EXPECT_EQ(text.find("\"password\""), std::string::npos);
  // A very short password could turn up by chance in a time or a count, and one equal to the user
  // name is there legitimately as the login.
  if (env().password.size() >= 4 && env().password != env().user) {
    EXPECT_EQ(text.find(env().password), std::string::npos);
  }
}

}  // namespace
}  // namespace lmc
