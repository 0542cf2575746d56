// The site policy in the real connector program: a data directory of its own with policy.json,
// a loopback WebSocket server playing the cloud service, the test database through the driver
// manager and driver. What the service is told, what the log says, what a malformed file does
// to the start, and what a reply past the limit costs the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "app/json.h"
#include "local_state/config_manager.h"
#include "support/child_process.h"
#include "support/pg_fixture.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"
#include "wire/encoder.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// One kilobyte-wide figure of /proc/<pid>/status ("VmRSS", "VmHWM"), in bytes.
std::size_t proc_status_bytes(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  ADD_FAILURE() << key << " not in /proc/" << pid << "/status";
  return 0;
}

class PolicyProgram : public test::PgTest {
 protected:
  fs::path policy_path() const { return dir_.data_dir() / "policy.json"; }
  void configure(const std::string& url) {
    ConfigManager config;
    config.save_config(Json{{"connector_token", "policy-token"}, {"server_url", url},
                            {"configured_at", "2026-01-01T00:00:00"}});
  }

  // A request as the service sends it, with the test database's SQL login, naming `server`
  // under `server_key`.
  std::string request(int id, const std::string& action, Json params, const std::string& server,
                      const std::string& server_key = "server") const {
    params = with_sql_login(std::move(params));
    if (server_key != "server") params.erase("server");
    params[server_key] = server;
    Json r = Json::object();
    r["action"] = action;
    r["id"] = id;
    r["params"] = std::move(params);
    return encode_wire(r);
  }
  std::string query(int id, const std::string& sql, const std::string& server = "") const {
    return request(id, "execute_query", Json{{"query", sql}}, server.empty() ? env().server : server);
  }

  struct Run {
    std::vector<std::string> replies;
    std::string log;  // the connector's standard error: its log lines
    int exit_code = -1;
  };
  // The request to send after these replies, or none to end; `pid` is the connector's.
  using Next = std::function<std::optional<std::string>(const std::vector<std::string>& replies, int pid)>;

  // Runs the connector program in console mode with `env` added to its environment, sends each
  // request after the reply to the one before, then stops it with Ctrl+C.
  Run run(const Next& next, const std::map<std::string, std::string>& env = {}) {
    Run result;
    std::atomic<bool> done{false};
    std::atomic<int> pid{0};
    test::TestServer server([&](test::ServerSession& s) -> asio::awaitable<void> {
      for (;;) {
        auto request = next(result.replies, pid.load());
        if (!request) break;
        co_await s.send(std::move(*request));
        auto reply = co_await s.receive();
        result.replies.push_back(reply.value_or("<connection ended>"));
        if (!reply) break;
      }
      done = true;
      for (;;) {
        if (!co_await s.receive()) break;
      }
    });
    configure(server.url());

    const auto out_path = dir_.program_data() / "stdout.txt";
    const auto err_path = dir_.program_data() / "stderr.txt";
    FILE* out = std::fopen(out_path.c_str(), "w");
    FILE* err = std::fopen(err_path.c_str(), "w");
    EXPECT_TRUE(out && err);
    asio::io_context io;
    std::vector<std::unique_ptr<test::ScopedEnv>> added;
    for (const auto& [k, v] : env) added.push_back(std::make_unique<test::ScopedEnv>(k.c_str(), v));
    bp::process child(io, LMC_CONNECTOR_EXE, {"--console"}, bp::process_stdio{nullptr, out, err});
    added.clear();
    std::fclose(out);
    std::fclose(err);
    pid = child.id();
    EXPECT_TRUE(test::wait_until([&] { return done.load(); }, std::chrono::seconds(120)))
        << test::read_file(err_path);
    child.interrupt();
    EXPECT_TRUE(test::wait_until([&] { return !child.running(); }, std::chrono::seconds(60)));
    result.exit_code = child.exit_code();
    result.log = test::read_file(err_path);
    return result;
  }
  Run run(const std::vector<std::string>& requests) {
    return run([&](const std::vector<std::string>& replies, int) -> std::optional<std::string> {
      if (replies.size() == requests.size()) return std::nullopt;
      return requests[replies.size()];
    });
  }

  test::TempDataDir dir_;
};

std::string in_transaction(int id, const std::string& action, const std::string& transaction,
                           const std::string& sql = {}) {
  Json p = Json::object();
  p["transaction_id"] = transaction;
  if (!sql.empty()) p["query"] = sql;
  Json r = Json::object();
  r["action"] = action;
  r["id"] = id;
  r["params"] = std::move(p);
  return encode_wire(r);
}

std::string failure_reply(int id, const std::string& error) {
  return "{\"id\": " + std::to_string(id) + ", \"response\": {\"success\": false, \"error\": " + encode_wire(error) +
         "}}";
}

TEST_F(PolicyProgram, ServesWhatItAllowsAndRefusesTheRestWithTheFailureAndAWarning) {
  write_file(policy_path(), R"({
  "allowed_servers": ["127.0.0.1", "LocalHost", "db1\\Sales", "db2,1433"],
  "denied_actions": ["execute_batch"]
})");
  const std::string file = policy_path().string();
  const auto server_refused = [&](const std::string& server) {
    return "Server \"" + server + "\" is not allowed by the site policy (allowed_servers in " + file + ")";
  };
  struct Case {
    std::string name;
    std::string request;
    std::string refusal;  // empty: served
  };
  const std::vector<Case> cases = {
      {"the allowed address", query(1, "SELECT 1 AS one"), ""},
      {"an allowed name in another letter case", query(2, "SELECT 2 AS two", "localhost"), ""},
      {"an address that only resembles the allowed one", query(3, "SELECT 3", "127.0.0.10"),
       server_refused("127.0.0.10")},
      {"the allowed address inside another name", query(4, "SELECT 4", "127.0.0.1.evil.test"),
       server_refused("127.0.0.1.evil.test")},
      {"an allowed name with a prefix", query(5, "SELECT 5", "notlocalhost"), server_refused("notlocalhost")},
      {"another instance of an allowed host", query(6, "SELECT 6", "db1\\HR"), server_refused("db1\\HR")},
      {"the allowed host without its instance", query(7, "SELECT 7", "db1"), server_refused("db1")},
      {"another port of an allowed host", query(8, "SELECT 8", "db2,1434"), server_refused("db2,1434")},
      {"a refused action on an allowed server",
       request(9, "execute_batch", Json{{"operations", Json::array()}}, env().server),
       "Action \"execute_batch\" is not allowed by the site policy (denied_actions in " + file + ")"},
      {"a copy from a source that is not allowed",
       request(10, "copy_database", Json{{"source_database", "src"}, {"dest_database", "dst"}}, "10.9.9.9",
               "source_server"),
       server_refused("10.9.9.9")},
      {"the keep-alive", R"({"action": "ping", "id": 11})", ""},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  const Run r = run(requests);
  ASSERT_EQ(r.replies.size(), cases.size()) << r.log;
  EXPECT_EQ(r.exit_code, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int id = static_cast<int>(i + 1);
    if (c.refusal.empty()) {
      const Json reply = Json::parse(r.replies[i]);
      EXPECT_EQ(reply["id"], id);
      EXPECT_EQ(reply["response"]["success"], true) << r.replies[i];
    } else {
      EXPECT_EQ(r.replies[i], failure_reply(id, c.refusal));
      EXPECT_THAT(r.log, HasSubstr(" - WARNING - " + c.refusal + "\n"));
    }
  }
  EXPECT_THAT(r.log, ::testing::Not(HasSubstr("\"LocalHost\" is not allowed")));
  EXPECT_THAT(r.log, ::testing::Not(HasSubstr(env().password))) << "the parameters are never logged";
}

TEST_F(PolicyProgram, MalformedPolicyStopsTheStartNamingTheFileAndLine) {
  configure("ws://127.0.0.1:1/ws/connector");
  write_file(policy_path(), "{\n  \"allowed_servers\": [\"db1\"],\n  \"max_reply_bytes\": -5\n}\n");
  test::ChildRun run;
  run.program = LMC_CONNECTOR_EXE;
  run.args = {"--console"};
  const auto r = test::run_child(run);
  ASSERT_TRUE(r.started) << r.out;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: " + policy_path().string() +
                               ", line 3: max_reply_bytes must be a whole number above 0\n"));
  EXPECT_EQ(r.out.find("Lanternmoor Connector v"), std::string::npos) << "no banner: " << r.out;
  EXPECT_FALSE(fs::exists(dir_.data_dir() / "connector.status")) << "it never ran";
}

// A private copy of the test driver's registration in which psqlODBC reads a result through a
// cursor, a block of rows at a time, as SQL Server's driver reads its stream: without it the
// driver itself would hold the whole result in the connector's memory before the first row is
// written, whatever the reply limit.
fs::path streaming_driver_registration(const fs::path& folder) {
  const auto system = test::env_text("ODBCSYSINI");
  if (!system) return {};
  fs::create_directories(folder);
  std::string ini = test::read_file(fs::path(*system) / "odbcinst.ini");
  const std::string section = "[{ODBC Driver 17 for SQL Server}]\n";
  const auto at = ini.find(section);
  if (at == std::string::npos) return {};
  ini.insert(at + section.size(), "UseDeclareFetch = 1\nFetch = 1000\n");
  write_file(folder / "odbcinst.ini", ini);
  return folder;
}

// 200,000 rows of about 120 bytes: a reply of some 24 MB against a limit of 1 MiB. The memory
// is the process's own peak (VmHWM) before the request and after its reply.
TEST_F(PolicyProgram, ReplyPastTheLimitIsDroppedWhileWrittenRolledBackAndCostsNoMoreThanTheLimit) {
  constexpr std::size_t kLimit = 1 << 20;
  write_file(policy_path(), "{\"max_reply_bytes\": " + std::to_string(kLimit) + "}\n");
  const fs::path odbc = streaming_driver_registration(dir_.program_data() / "odbc");
  ASSERT_FALSE(odbc.empty()) << "the test database's driver registration was not found";
  const std::string t = new_table("v integer");
  const std::string big = "SELECT g, repeat('x', 100) AS filler FROM generate_series(1, 200000) AS g";
  const std::string refusal = "The reply would be larger than max_reply_bytes (1048576 bytes) of the site policy (" +
                              policy_path().string() +
                              "); ask for fewer rows, or raise max_reply_bytes in the policy file";

  // A query on its own, then a transaction's insert, its refused statement, the same transaction
  // used again, then rolled back. (The rollback of a refused query that inserts is shown where
  // the driver reads results whole: a cursor may not hold a data-modifying statement.)
  const std::vector<std::function<std::string(const std::string& transaction)>> steps = {
      [&](const std::string&) { return std::string(R"({"action": "ping", "id": 1})"); },
      [&](const std::string&) { return query(2, "SELECT 1 AS warm"); },
      [&](const std::string&) { return query(3, big); },
      [&](const std::string&) { return request(4, "begin_transaction", Json::object(), env().server); },
      [&](const std::string& id) { return in_transaction(5, "execute_in_transaction", id, "INSERT INTO " + t + " VALUES (2)"); },
      [&](const std::string& id) { return in_transaction(6, "execute_in_transaction", id, big); },
      [&](const std::string& id) { return in_transaction(7, "execute_in_transaction", id, "SELECT v FROM " + t); },
      [&](const std::string& id) { return in_transaction(8, "rollback_transaction", id); },
  };
  std::size_t idle_peak = 0;
  std::size_t peak = 0;
  std::string transaction;
  const Run r = run(
      [&](const std::vector<std::string>& replies, int pid) -> std::optional<std::string> {
        const std::size_t i = replies.size();
        if (i == 2) idle_peak = proc_status_bytes(pid, "VmHWM");
        if (i == 3) peak = proc_status_bytes(pid, "VmHWM");
        if (i == 4) transaction = Json::parse(replies[3])["response"].value("transaction_id", std::string());
        if (i == steps.size()) return std::nullopt;
        return steps[i](transaction);
      },
      {{"ODBCSYSINI", odbc.string()}});
  ASSERT_EQ(r.replies.size(), steps.size()) << r.log;
  const std::string refused = R"(, "response": {"success": false, "error": )" + encode_wire(refusal) +
                              R"(, "data": [], "columns": []}})";
  EXPECT_EQ(r.replies[2], "{\"id\": 3" + refused);
  EXPECT_THAT(r.log, HasSubstr(" - ERROR - Query execution error: " + refusal + "\n"));
  ASSERT_FALSE(transaction.empty()) << r.replies[3];
  EXPECT_EQ(r.replies[5], "{\"id\": 6" + refused);
  EXPECT_EQ(Json::parse(r.replies[6])["response"]["data"], Json::parse("[[2]]"))
      << "the transaction goes on after the refused reply: " << r.replies[6];
  EXPECT_EQ(Json::parse(r.replies[7])["response"]["success"], true) << r.replies[7];
  EXPECT_EQ(admin_rows("SELECT v FROM " + t), Json::array()) << "the rolled-back transaction's insert was kept";

  // The whole reply would have been some 24 MB. The peak rises by the limit (the reply's buffer
  // fills up to it) and what the driver and the allocator hold for a block of rows, no more.
  constexpr std::size_t kDriverAndAllocator = 2 << 20;
  ASSERT_GT(idle_peak, 0u);
  RecordProperty("peak_rise_bytes", std::to_string(peak - idle_peak));
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine and adds its shadow: the peak is its own.
  return;
#endif
  EXPECT_LT(peak, idle_peak + kLimit + kDriverAndAllocator) << "peak " << peak << " bytes, idle peak " << idle_peak;
}

}  // namespace
}  // namespace lmc
