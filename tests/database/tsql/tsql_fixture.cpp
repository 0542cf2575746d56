#include "database/tsql/tsql_fixture.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "database/sqlserver_executor.h"
#include "platform/process.h"
#include "support/pg_fixture.h"

namespace lmc::test {
namespace {

struct TsqlEnv {
  std::string server, port, user, password, odbc_dir;
};

const TsqlEnv* tsql_env() {
  static const std::optional<TsqlEnv> env = []() -> std::optional<TsqlEnv> {
    auto server = env_text("LMC_TEST_TSQL_SERVER");
    auto port = env_text("LMC_TEST_TSQL_PORT");
    auto user = env_text("LMC_TEST_TSQL_USER");
    auto password = env_text("LMC_TEST_TSQL_PASSWORD");
    auto odbc_dir = env_text("LMC_TEST_TSQL_ODBCSYSINI");
    if (!server || !port || !user || !password || !odbc_dir) return std::nullopt;
    return TsqlEnv{*server, *port, *user, *password, *odbc_dir};
  }();
  return env ? &*env : nullptr;
}

// Before any test of this program touches ODBC: the FreeTDS registration instead of the one the
// rest of the test run uses.
class DriverEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    const TsqlEnv* env = tsql_env();
    if (env == nullptr) return;
    ::setenv("ODBCSYSINI", env->odbc_dir.c_str(), 1);
    ::setenv("ODBCINI", (env->odbc_dir + "/odbc.ini").c_str(), 1);
    ::setenv("TDSPORT", env->port.c_str(), 1);
    ::setenv("TDSVER", "7.4", 1);
  }
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new DriverEnvironment);

// CREATE and DROP DATABASE of several test processes at once: the server updates one catalog row
// for all of them and refuses the one that comes second ("tuple concurrently updated"), a
// limit of this server. Tried again until it goes through.
void database_ddl(const std::function<void()>& ddl) {
  for (int attempt = 1;; ++attempt) {
    try {
      ddl();
      return;
    } catch (const odbc::Error& e) {
      if (attempt >= 50 || std::string(e.what()).find("concurrently updated") == std::string::npos) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
  }
}

}  // namespace

void TsqlTest::SetUp() {
  if (tsql_env() == nullptr) {
    if (env_text("LMC_REQUIRE_TSQL") == "1") {
      FAIL() << "LMC_REQUIRE_TSQL=1 but the LMC_TEST_TSQL_* variables are not set: run "
                "eval \"$(scripts/test-services start)\"";
    }
    GTEST_SKIP() << "no T-SQL test server: run eval \"$(scripts/test-services start)\" to run these tests";
  }
}

void TsqlTest::TearDown() {
  connections_.clear();
  for (const auto& db : databases_) {
    try {
      database_ddl([&] { exec("master", "DROP DATABASE " + db); });
    } catch (const std::exception& e) {
      ADD_FAILURE() << "could not drop " << db << ": " << e.what();
    }
  }
  databases_.clear();
  connections_.clear();
}

const std::string& TsqlTest::server() const { return tsql_env()->server; }

ConnectionParams TsqlTest::login(const std::string& database) const {
  const TsqlEnv& env = *tsql_env();
  return ConnectionParams{env.server, database, false, env.user, env.password};
}

Json TsqlTest::exec(const std::string& database, const std::string& sql, const Json& params) {
  auto& c = connections_[database];
  if (!c) {
    c = std::make_unique<odbc::Connection>();
    c->connect(SQLServerExecutor::_build_connection_string(login(database)), std::chrono::seconds(30), true);
  }
  odbc::Statement stmt(*c);
  stmt.execute(sql, params);
  Json rows = Json::array();
  if (stmt.has_result_set()) stmt.fetch(rows);
  return rows;
}

void TsqlTest::kill_session(const Json& spid) {
  ASSERT_TRUE(spid.is_number_integer()) << spid.dump();
  const auto pid = spid.get<std::int64_t>();
  try {
    exec("master", "KILL " + spid.dump());
  } catch (const odbc::Error& e) {
    // KILL takes only a session that sys.dm_exec_sessions lists, and this server can leave a
    // live one out of that list for good: the status slot it took over still holds the entry
    // of a session ended inside a transaction (by another test) just before. KILL only sends
    // the server process SIGTERM; so can this test, beside the server on this machine.
    ASSERT_NE(std::string(e.what()).find("is not an active process ID"), std::string::npos) << e.what();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0) << std::strerror(errno);
  }
  // Waits for the process, not for the session lists: a session leaves sys.dm_exec_sessions,
  // and pg_stat_activity shows it in its last wait, while its process is still ending.
  while (platform::process_exists(pid)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TsqlTest::new_database() {
  const std::string db = unique_name("lmc");
  database_ddl([&] { exec("master", "CREATE DATABASE " + db); });
  databases_.push_back(db);
  return db;
}

std::string TsqlTest::unique_name(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "_" + std::to_string(platform::current_pid()) + "_" + std::to_string(n++);
}

}  // namespace lmc::test
