// The first thing a new user sees (scripts/run): the development peer's tour through the real
// connector program in console mode to the T-SQL test server, every step answered with success
// but the one the example site policy refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/process.hpp>

#include "app/json.h"
#include "support/child_process.h"
#include "support/pg_fixture.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
namespace bp = boost::process;
using ::testing::HasSubstr;

// The T-SQL test server, reached as scripts/run reaches it: FreeTDS under the SQL Server driver's
// name, in the registration that scripts/test-services wrote for it.
struct TsqlServer {
  std::string server, port, user, password, odbc_dir;
};

std::optional<TsqlServer> tsql_server() {
  auto server = test::env_text("LMC_TEST_TSQL_SERVER");
  auto port = test::env_text("LMC_TEST_TSQL_PORT");
  auto user = test::env_text("LMC_TEST_TSQL_USER");
  auto password = test::env_text("LMC_TEST_TSQL_PASSWORD");
  auto odbc_dir = test::env_text("LMC_TEST_TSQL_ODBCSYSINI");
  if (!server || !port || !user || !password || !odbc_dir) return std::nullopt;
  return TsqlServer{*server, *port, *user, *password, *odbc_dir};
}

TEST(Tour, EveryStepOfTheTourSucceedsThroughTheConnectorProgram) {
  const auto tsql = tsql_server();
  if (!tsql) {
    if (test::env_text("LMC_REQUIRE_TSQL") == "1") FAIL() << "LMC_REQUIRE_TSQL=1 but no LMC_TEST_TSQL_* variables";
    GTEST_SKIP() << "no T-SQL test server: run eval \"$(scripts/test-services start)\"";
  }
  test::TempDataDir dir;
  const auto port_file = dir.program_data() / "peer.port";
  const auto no_requests = dir.program_data() / "requests";
  std::ofstream(no_requests).close();  // the input ends at once: the peer exits after the tour
  const Json params = {{"server", tsql->server},  {"database", "master"}, {"use_windows_auth", false},
                       {"username", tsql->user}, {"password", tsql->password}};
  const auto peer_out = dir.program_data() / "peer.out";
  bp::child peer(bp::exe = LMC_DEV_PEER_EXE,
                 bp::args = {"--token", "tour-token", "--port", "0", "--port-file", port_file.string(), "--file",
                             no_requests.string(), "--tour", params.dump()},
                 bp::std_out > peer_out.string(), bp::std_err > bp::null);
  for (int i = 0; i < 500 && !(fs::exists(port_file) && fs::file_size(port_file) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string port = test::read_file(port_file);
  port.erase(port.find_last_not_of("\r\n") + 1);

  test::ChildRun configure{LMC_CONNECTOR_EXE, {"--configure"}, {{"PROGRAMDATA", dir.program_data().string()}},
                           "tour-token\nws://127.0.0.1:" + port + "/ws/connector\n"};
  ASSERT_EQ(test::run_child(configure).exit_code, 0);
  // The example policy scripts/run writes: the servers of this machine only.
  std::ofstream(dir.data_dir() / "policy.json")
      << R"({"allowed_servers": ["127.0.0.1", "localhost"], "denied_actions": ["copy_database"]})";
  bp::child connector(LMC_CONNECTOR_EXE, "--console", bp::env["PROGRAMDATA"] = dir.program_data().string(),
                      bp::env["ODBCSYSINI"] = tsql->odbc_dir, bp::env["ODBCINI"] = tsql->odbc_dir + "/odbc.ini",
                      bp::env["TDSPORT"] = tsql->port, bp::env["TDSVER"] = "7.4", bp::std_out > bp::null,
                      bp::std_err > bp::null, bp::std_in < bp::null);

  // The peer ends by itself once the tour is through and its (empty) input is done.
  std::error_code ec;
  const bool ended = peer.wait_for(std::chrono::seconds(120), ec);
  connector.terminate(ec);
  if (!ended) peer.terminate(ec);
  const std::string out = test::read_file(peer_out);
  ASSERT_TRUE(ended) << "the tour did not finish:\n" << out;

  // Thirteen requests, each followed by its reply; every reply a success but the last, which
  // the site policy refuses.
  std::istringstream lines(out);
  int requests = 0;
  int successes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(">> ", 0) == 0) ++requests;
    if (line.rfind("<< ", 0) != 0) continue;
    const Json reply = Json::parse(line.substr(3));
    if (reply["id"] == "tour-13") {
      EXPECT_THAT(reply["response"].value("error", ""),
                  HasSubstr("Server \"db.elsewhere.example\" is not allowed by the site policy"))
          << line;
      continue;
    }
    EXPECT_EQ(reply["response"]["success"], true) << line;
    successes += reply["response"]["success"] == true ? 1 : 0;
  }
  EXPECT_EQ(requests, 13) << out;
  EXPECT_EQ(successes, 12) << out;
  // The rows read back are the ones the bulk insert wrote; the schema and the server's own
  // version come from the T-SQL server.
  EXPECT_THAT(out, HasSubstr(R"("data": [[1, "lantern", 12.5], [2, "wick", 0.75], [3, "oil flask", 4.2]])")) << out;
  EXPECT_THAT(out, HasSubstr(R"("name": "lanternmoor_tour")"));
  EXPECT_THAT(out, HasSubstr("Babelfish"));
  EXPECT_THAT(out, HasSubstr("Tour done."));
}

}  // namespace
}  // namespace lmc
