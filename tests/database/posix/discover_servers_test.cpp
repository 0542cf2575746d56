// discover_servers with real child processes: small scripts named sqlcmd on a PATH of the
// test's own, and the registered-instances stand-in pointed at a folder of the test's own.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "database/sqlserver_executor.h"
#include "platform/process.h"
#include "platform/sql_instances.h"
#include "platform/system.h"
#include "support/log_capture.h"
#include "support/pg_fixture.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;

// Runs discover_servers against a real child process, so parsing, timeout and merging are tested
// together. Each test writes a shell script as the tool, optionally creates the installation
// folder, then compares the whole result object, including the order of names. The fixture's PATH
// and discovery settings have to be in place before the call, since they decide which tool runs
// and which folder is looked at.
class DiscoverServers : public ::testing::Test {
 protected:
  DiscoverServers() : path_("PATH", (temp_.program_data() / "bin").string() + ":/usr/bin:/bin") {
    fs::create_directories(temp_.program_data() / "bin");
    executor_.discovery.sql_server_install_dir = temp_.program_data() / "mssql";
    executor_.discovery.sqlcmd_timeout = std::chrono::milliseconds(300);
  }

  // A sqlcmd that runs this shell script body.
  void sqlcmd(const std::string& body) {
    const fs::path p = temp_.program_data() / "bin" / "sqlcmd";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run. Opening truncates, which lets a loop replace one script with
    // the next.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // The constructor only names this folder; until it exists, no local instance is reported.
  void install_local_server() { fs::create_directories(executor_.discovery.sql_server_install_dir); }
  Json servers(std::vector<std::string> names) {
    Json r = Json::object();
    r["success"] = true;
    r["servers"] = std::move(names);
    return r;
  }

  // Must stay declared before path_, whose initializer reads it. Destruction runs in reverse, so
  // PATH is restored before this object goes.
  test::TempDataDir temp_;
  test::ScopedEnv path_;
  SQLServerExecutor executor_;
  test::LogCapture log_;
};

TEST_F(DiscoverServers, ListsTheToolsNamesWithoutHeaderBlankLinesOrIndentation) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> expected;
  };
  // Expected names are in byte order and case-sensitive: srv, SRV, srv gives SRV, srv. A line
  // starting with the header word is dropped even with text after it, as "Servers: x" shows.
  const Case cases[] = {
      {"header, blank line, indented names", R"(printf '\nServers:\n    SRV-B\n\tSRV-A\\SQLEXPRESS  \n\n')",
       {"SRV-A\\SQLEXPRESS", "SRV-B"}},
      {"CR LF and lone CR", R"(printf 'Servers:\r\n  b1\r\n  a1\rc1')", {"a1", "b1", "c1"}},
      {"names differing in case, one repeated", R"(printf 'srv\nSRV\nsrv\nServers: x\n')", {"SRV", "srv"}},
      {"non-zero exit that printed names", "echo SRV-X; exit 1", {}},
      {"argument checked", R"([ "$#" = 1 ] && [ "$1" = "-L" ] && echo ok-args)", {"ok-args"}},
  };
  for (const auto& c : cases) {
    sqlcmd(c.script);
    EXPECT_EQ(executor_.discover_servers(), servers(c.expected)) << c.name;
  }
}

TEST_F(DiscoverServers, MergesTheLocalDefaultInstanceUnderTheHostName) {
  const std::string host = platform::host_name();
  ASSERT_FALSE(host.empty());
  install_local_server();
  // Four backslashes here are two in the script, which the shell reduces to one. The host comes
  // from both the tool and the local instance but is listed once, hence three names.
  sqlcmd("echo " + host + "; echo " + host + "\\\\NAMED; echo zeta");
  EXPECT_EQ(executor_.discover_servers(), servers({host, host + "\\NAMED", "zeta"}));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"INFO - Discovered 3 SQL Server instance(s)"});
}

TEST_F(DiscoverServers, ToolThatRunsTooLongIsKilledAndTheLocalInstanceStillListed) {
  install_local_server();
  const fs::path pid_file = temp_.program_data() / "sqlcmd.pid";
  // exec keeps the shell's pid for sleep, so the recorded pid is that of the process still running
  // at the 300 ms timeout. The name printed before it is discarded.
  sqlcmd("echo early-name; echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  EXPECT_EQ(executor_.discover_servers(), servers({platform::host_name()}));
  std::int64_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(platform::process_exists(pid));
}

TEST_F(DiscoverServers, NeitherSourceGivesAnEmptySuccess) {
  // No sqlcmd on the PATH, no installation.
  EXPECT_EQ(executor_.discover_servers().dump(), R"({"success":true,"servers":[]})");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"INFO - Discovered 0 SQL Server instance(s)"});
}

TEST_F(DiscoverServers, OutputThatDoesNotDecodeBecomesReplacementCharacters) {
  test::ScopedEnv locale("LC_ALL", "C.UTF-8");
  // Octal 351 alone is invalid UTF-8 and becomes one U+FFFD, while the pair 303 251 is a valid
  // character and passes unchanged.
  sqlcmd(R"(printf 'caf\351\n\303\251t\303\251\n')");
  EXPECT_EQ(executor_.discover_servers(), servers({"caf\xef\xbf\xbd", "\xc3\xa9t\xc3\xa9"}));
}

TEST(RegisteredInstances, DefaultInstanceWhenAnInstallationExists) {
  test::TempDataDir temp;
  const fs::path dir = temp.program_data() / "mssql";
  EXPECT_TRUE(platform::registered_sql_server_instances(dir).empty());
  // A plain file at the installation path does not count; only a directory does.
  std::ofstream(temp.program_data() / "file") << "x";
  EXPECT_TRUE(platform::registered_sql_server_instances(temp.program_data() / "file").empty());
  fs::create_directories(dir);
  EXPECT_EQ(platform::registered_sql_server_instances(dir), std::vector<std::string>{"MSSQLSERVER"});
}

}  // namespace
}  // namespace lmc
