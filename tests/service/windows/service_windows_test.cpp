// The connector as a Windows service under the real service control manager, the way an
// administrator drives it: --install-service, `sc query`, a request from the development peer
// answered by the service, a tray refused beside it, `sc stop` and --uninstall-service.
// These tests change the machine's services and its ProgramData folder, so they run only under
// Wine, in the test prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/constants.h"
#include "app/json.h"
#include "local_state/instance_status.h"
#include "platform/files.h"
#include "platform/machine_lock.h"
#include "platform/service_manager.h"
#include "platform/windows/windows_api.h"
#include "support/background_run.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/saved_configuration.h"
#include "support/windows/background_process.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service's data directory: the ProgramData known folder's, which is also what a user's
// PROGRAMDATA names.
fs::path system_data_dir() { return platform::default_program_data_dir() / "Lanternmoor"; }

test::ChildResult connector(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
  test::ChildRun r;
  r.program = LMC_CONNECTOR_EXE;
  r.args = std::move(args);
  r.env = {{"PROGRAMDATA", platform::default_program_data_dir().string()}};
  r.timeout = timeout;
  auto result = test::run_child(r);
  result.out = without_cr(result.out);
  result.err = without_cr(result.err);
  return result;
}

std::string sc(const std::vector<std::string>& args) {
  test::ChildRun r;
  r.program = "C:\\windows\\system32\\sc.exe";
  r.args = args;
  const auto result = test::run_child(r);
  return without_cr(result.out + result.err);
}

bool in_state(platform::ServiceState state) {
  const auto info = platform::query_service(SERVICE_NAME);
  return info && info->state == state;
}

class ServiceUnderTheManager : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!under_wine()) GTEST_SKIP() << "changes the machine's services: runs only under Wine";
    clean();
  }
  void TearDown() override {
    if (under_wine()) clean();
  }
  // No service and no data directory, as on a machine the connector never saw.
  static void clean() {
    platform::remove_service(SERVICE_NAME, 60s);
    std::error_code ec;
    fs::remove_all(system_data_dir(), ec);
  }
};

TEST_F(ServiceUnderTheManager, InstalledServesTheCloudStopsAndIsRemoved) {
  // The development peer, with one request waiting for the first connector.
  const auto peer_dir = test::make_temp_folder("service-peer");
  { std::ofstream(peer_dir / "requests") << R"({"action": "ping", "id": 41})" << "\n"; }
  test::BackgroundRun peer_run;
  peer_run.program = LMC_DEV_PEER_EXE;
  peer_run.args = {"--token", "service-token", "--port-file", (peer_dir / "port").string(), "--file",
                   (peer_dir / "requests").string()};
  peer_run.out_file = peer_dir / "out";
  peer_run.err_file = peer_dir / "err";
  test::BackgroundProcess peer(peer_run);
  ASSERT_TRUE(test::eventually([&] { return read_all(peer_dir / "port").find('\n') != std::string::npos; }));
  const std::string url = "ws://127.0.0.1:" + std::to_string(std::stoi(read_all(peer_dir / "port"))) + "/ws/connector";

  // Configured the way an administrator does it, in the machine's data directory.
  {
    const auto previous = test::get_env("PROGRAMDATA");
    test::set_env("PROGRAMDATA", platform::default_program_data_dir().string());
    test::save_configuration(url, "service-token");
    test::set_env("PROGRAMDATA", previous);
  }

  const auto installed = connector({"--install-service"});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_THAT(installed.out, HasSubstr("Service LanternmoorConnector installed"));
  EXPECT_THAT(installed.out, HasSubstr("Service LanternmoorConnector started."));

  const std::string query = sc({"query", std::string(SERVICE_NAME)});
  std::cout << "sc query " << SERVICE_NAME << ":\n" << query << "\n";
  EXPECT_THAT(query, HasSubstr("RUNNING"));
  const auto info = platform::query_service(SERVICE_NAME);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->state, platform::ServiceState::running);
  EXPECT_THAT(info->command_line, HasSubstr("LanternmoorConnector.exe\" --run-service"));
  EXPECT_THAT(info->account, HasSubstr("LocalSystem"));
  EXPECT_NE(info->start_type, platform::ServiceStartType::manual);

  // The service answers the peer's request.
  ASSERT_TRUE(test::eventually([&] { return read_all(peer_dir / "out").find(R"("id": 41)") != std::string::npos; },
                               30s))
      << read_all(peer_dir / "out") << read_all(peer_dir / "err") << read_all(system_data_dir() / "connector.log");
  EXPECT_THAT(read_all(peer_dir / "out"), HasSubstr(R"("success": true)"));

  // A user's tray is refused while the service holds the machine lock. Under a loaded Wine a
  // program now and then never gets to run (no output, status -1): it is started once more.
  const auto refused_in_log = [] {
    const std::string log = read_all(system_data_dir() / "connector.log");
    return log.find("Another connector instance is already running") != std::string::npos ||
           log.find("Could not acquire single-instance lock") != std::string::npos;
  };
  test::ChildResult tray;
  for (int attempt = 0; attempt < 2 && !refused_in_log(); ++attempt) {
    test::ChildRun r;
    r.program = LMC_CONNECTOR_EXE;
    r.args = {"--tray"};
    r.env = {{"PROGRAMDATA", platform::default_program_data_dir().string()},
             {platform::kMachineLockDirVariable, std::nullopt}};
    r.timeout = 60s;
    tray = test::run_child(r);
  }
  EXPECT_TRUE(refused_in_log()) << "status " << tray.exit_code << ": " << tray.out << tray.err;
  EXPECT_FALSE(tray.timed_out);
  EXPECT_EQ(tray.exit_code, 0) << tray.out << tray.err;

  const std::string stop = sc({"stop", std::string(SERVICE_NAME)});
  EXPECT_THAT(stop, ::testing::AnyOf(HasSubstr("STOP_PENDING"), HasSubstr("STOPPED"))) << stop;
  ASSERT_TRUE(test::eventually([] { return in_state(platform::ServiceState::stopped); }, 60s));
  const std::string log = read_all(system_data_dir() / "connector.log");
  EXPECT_THAT(log, HasSubstr("Service stopping: stop requested"));
  EXPECT_THAT(log, HasSubstr("Service stopped"));
  const Json status = Json::parse(read_all(system_data_dir() / "connector.status"), nullptr, false);
  EXPECT_EQ(status.value("status", Json()), Json("stopped")) << status.dump();

  const auto removed = connector({"--uninstall-service"});
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("Service LanternmoorConnector stopped and removed."));
  EXPECT_FALSE(platform::query_service(SERVICE_NAME).has_value());
  const auto again = connector({"--uninstall-service"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_THAT(again.out, HasSubstr("is not installed: nothing to remove"));
}

// Installed before anyone configured it, as a silent package install does: the start succeeds and
// the service waits; saving the configuration is enough for it to connect.
TEST_F(ServiceUnderTheManager, StartsUnconfiguredAndConnectsOnceConfigured) {
  test::DevPeer peer("later-token");
  const auto installed = connector({"--install-service"});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_TRUE(in_state(platform::ServiceState::running));
  ASSERT_TRUE(test::eventually(
      [] { return read_all(system_data_dir() / "connector.log").find("Connector not configured") != std::string::npos; }));

  const auto previous = test::get_env("PROGRAMDATA");
  test::set_env("PROGRAMDATA", platform::default_program_data_dir().string());
  test::save_configuration(peer.url(), "later-token");
  EXPECT_TRUE(test::eventually([] { return is_connector_connected(); }, 30s))
      << read_all(system_data_dir() / "connector.log");
  test::set_env("PROGRAMDATA", previous);
}

// Started by hand rather than by the manager, the service option says what to do instead.
TEST_F(ServiceUnderTheManager, RunByHandSaysHowToStartTheService) {
  const auto r = connector({"--run-service"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("not started by the service control manager"));
  EXPECT_THAT(r.err, HasSubstr("net start LanternmoorConnector"));
}

// What `sc config NAME start= ...` does; Wine's sc has no config command.
void set_start_type(DWORD start_type) {
  const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  const SC_HANDLE service = ::OpenServiceW(manager, platform::win::widen(SERVICE_NAME).c_str(), SERVICE_CHANGE_CONFIG);
  EXPECT_NE(service, nullptr);
  if (service != nullptr) {
    EXPECT_TRUE(::ChangeServiceConfigW(service, SERVICE_NO_CHANGE, start_type, SERVICE_NO_CHANGE, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr));
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
}

// --status and --check against the service as an administrator may have left it: absent, then
// created with `sc create` and its start type changed; stopped throughout.
TEST_F(ServiceUnderTheManager, StatusAndCheckFollowTheInstalledServiceAndItsStartType) {
  const std::string ok = "\xE2\x9C\x93 ", fail = "\xE2\x9C\x97 ", arrow = "\xE2\x86\x92 ";
  const auto status_line = [] {
    const auto r = connector({"--status"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto at = r.out.find("Windows service: ");
    if (at == std::string::npos) return "no service line in: " + r.out;
    return r.out.substr(at, r.out.find('\n', at) - at);
  };
  const std::string service_log = (system_data_dir() / "connector.log").string();

  // Absent: --check passes the step and says what a server needs.
  EXPECT_EQ(status_line(), "Windows service: " + fail + "Not installed");
  auto check = connector({"--check"});
  EXPECT_THAT(check.out, HasSubstr(ok +
                                   "Windows service LanternmoorConnector is not installed: the connector runs only "
                                   "while a user has started it\n  " + arrow));
  EXPECT_THAT(check.out, HasSubstr("--install-service"));

  const std::string bin = "\"" + fs::path(LMC_CONNECTOR_EXE).string() + "\" --run-service";
  const std::string created = sc({"create", std::string(SERVICE_NAME), "binPath=", bin, "start=", "demand"});
  ASSERT_TRUE(platform::query_service(SERVICE_NAME).has_value()) << created;

  EXPECT_EQ(status_line(), "Windows service: " + fail + "Stopped (manual start)");
  check = connector({"--check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_THAT(check.out, HasSubstr(fail + "Windows service LanternmoorConnector is stopped (manual start)\n  " + arrow +
                                   "Start it from an elevated prompt: net start LanternmoorConnector; why it stopped "
                                   "is in " + service_log + " and in the Application event log.\n"));

  set_start_type(SERVICE_AUTO_START);
  EXPECT_EQ(status_line(), "Windows service: " + fail + "Stopped (automatic start)");

  set_start_type(SERVICE_DISABLED);
  EXPECT_EQ(status_line(), "Windows service: " + fail + "Stopped (disabled)");
  check = connector({"--check"});
  EXPECT_THAT(check.out, HasSubstr(fail + "Windows service LanternmoorConnector is stopped (disabled)\n  " + arrow +
                                   "Set its start type to Automatic (Delayed Start)"));

  // No case for a delayed start: Wine 8's manager neither keeps nor reports one (level 3 of
  // ChangeServiceConfig2W and QueryServiceConfig2W answers 124), so here it is automatic.

  ASSERT_TRUE(platform::remove_service(SERVICE_NAME, 60s));
  EXPECT_EQ(status_line(), "Windows service: " + fail + "Not installed");
}

}  // namespace
}  // namespace lmc
