// The installer package under Wine, as an administrator uses it: a silent install with the
// service or with the tray at logon, the connector configured and answering, a newer package
// replacing the installed one, an older one refused, and the removal with and without the data.
// Each case starts and ends with no package, service, start entry or data folder of the
// connector in the prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/windows/windows_api.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "app/constants.h"
#include "app/json.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/service_manager.h"
#include "support/background_run.h"
#include "support/child_process.h"
#include "support/temp_data_dir.h"
#include "support/windows/host_commands.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::win::narrow;

constexpr const char* kService = "LanternmoorConnector";
const std::string kProductName = "Lanternmoor Connector";
const std::string kDowngradeMessage = "A newer version of Lanternmoor Connector is already installed.";
constexpr int kInstallFailed = 1603;  // ERROR_INSTALL_FAILURE, what a failed launch condition gives

const fs::path kPackage = LMC_MSI_FILE;
const fs::path kNextPackage = LMC_NEXT_MSI_FILE;
const std::string kNextVersion = LMC_NEXT_VERSION;

fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path result;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) result = path;
  ::CoTaskMemFree(path);
  return result;
}

fs::path install_dir() { return known_folder(FOLDERID_ProgramFiles) / "Lanternmoor" / "Connector"; }
fs::path installed_program() { return install_dir() / "LanternmoorConnector.exe"; }
// The service's data folder: the system's ProgramData, whatever this process's environment says.
fs::path data_dir() { return platform::default_program_data_dir() / "Lanternmoor"; }

// A product the installer has registered: its Uninstall key (the product code) and entries.
struct Product {
  std::string code;
  std::string version;
  std::string publisher;
};

std::string registry_string(HKEY key, const std::wstring& subkey, const wchar_t* name) {
  wchar_t value[2048];
  DWORD size = sizeof value;
  if (::RegGetValueW(key, subkey.c_str(), name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value,
                     &size) != ERROR_SUCCESS)
    return {};
  return narrow(value);
}

std::vector<Product> installed_products() {
  platform::win::RegKey uninstall;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0,
                      KEY_READ | KEY_WOW64_64KEY, uninstall.out()) != ERROR_SUCCESS)
    return {};
  std::vector<Product> found;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (::RegEnumKeyExW(uninstall.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (registry_string(uninstall.get(), name, L"DisplayName") != kProductName) continue;
    found.push_back({narrow(name), registry_string(uninstall.get(), name, L"DisplayVersion"),
                     registry_string(uninstall.get(), name, L"Publisher")});
  }
  return found;
}

// The Start-menu shortcut, where the installer put it: a per-machine package's belongs in the
// common Programs folder, which is where Windows puts it (Wine uses the user's).
std::optional<fs::path> menu_shortcut() {
  for (const auto& id : {FOLDERID_CommonPrograms, FOLDERID_Programs}) {
    const auto link = known_folder(id) / "Lanternmoor" / "Lanternmoor Connector Configuration.lnk";
    if (fs::exists(link)) return link;
  }
  return std::nullopt;
}

struct LinkTarget {
  fs::path program;
  fs::path working_dir;
};

// What the shell itself reads from the shortcut.
LinkTarget read_shortcut(const fs::path& link) {
  LinkTarget target;
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* shell_link = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&shell_link)))) {
    IPersistFile* file = nullptr;
    if (SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      if (SUCCEEDED(file->Load(link.c_str(), STGM_READ))) {
        wchar_t text[MAX_PATH] = {};
        if (SUCCEEDED(shell_link->GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH))) target.program = text;
        text[0] = 0;
        if (SUCCEEDED(shell_link->GetWorkingDirectory(text, MAX_PATH))) target.working_dir = text;
      }
      file->Release();
    }
    shell_link->Release();
  }
  if (SUCCEEDED(init)) ::CoUninitialize();
  return target;
}

// "3.3.1" from the program file's version resource.
std::string file_version(const fs::path& program) {
  const DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), nullptr);
  if (size == 0) return {};
  std::vector<char> info(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!::GetFileVersionInfoW(program.c_str(), 0, size, info.data()) ||
      !::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr)
    return {};
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS));
}

struct InstallerRun {
  int exit_code = -1;
  std::string log;
  std::chrono::milliseconds took{};
};

// msiexec OPERATION TARGET PROPERTIES... /qn /l*v LOG, its full exit code read in this process.
InstallerRun msiexec(const std::string& operation, const std::string& target, const std::vector<std::string>& properties,
                     const fs::path& log) {
  test::ChildRun run;
  run.program = known_folder(FOLDERID_System) / "msiexec.exe";
  run.args = {operation, target};
  run.args.insert(run.args.end(), properties.begin(), properties.end());
  run.args.insert(run.args.end(), {"/qn", "/l*v", log.string()});
  run.timeout = 240s;
  const auto start = std::chrono::steady_clock::now();
  const auto child = test::run_child(run);
  InstallerRun result;
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  result.exit_code = child.exit_code;
  // Windows writes the log in UTF-16, Wine in ANSI: the ASCII text of either without its zero bytes.
  for (char c : test::read_file(log))
    if (c != '\0' && c != '\r') result.log += c;
  std::cout << operation << " " << fs::path(target).filename().string() << ": exit " << result.exit_code << " in "
            << result.took.count() << " ms" << std::endl;
  return result;
}

std::string package_path(const fs::path& package) { return fs::absolute(package).make_preferred().string(); }

test::ChildResult configure(const std::string& url, const std::string& token) {
  test::ChildRun run;
  run.program = installed_program();
  run.args = {"--configure"};
  run.stdin_text = token + "\n" + url + "\n";
  run.env = {{"PROGRAMDATA", platform::default_program_data_dir().string()}};
  return test::run_child(run);
}

// Until the program has its service mode it says so, and the cases of the installed service wait
// for it.
bool program_has_service_mode() {
  test::ChildRun run;
  run.program = LMC_CONNECTOR_EXE;
  run.args = {"--uninstall-service"};
  const auto r = test::run_child(run);
  return r.err.find("service mode is not available in this build") == std::string::npos;
}

class MsiPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = test::make_temp_folder("lmc-msi");
    remove_everything();
  }
  void TearDown() override {
    remove_everything();
    std::error_code ec;
    fs::remove_all(logs_, ec);
  }

  InstallerRun install(const fs::path& package, const std::vector<std::string>& properties, const std::string& name) {
    return msiexec("/i", package_path(package), properties, logs_ / (name + ".log"));
  }
  InstallerRun remove(const fs::path& package, const std::vector<std::string>& properties, const std::string& name) {
    return msiexec("/x", package_path(package), properties, logs_ / (name + ".log"));
  }

  // Nothing of the package is left, but the data folder, which is checked by the caller.
  static void expect_removed() {
    EXPECT_FALSE(fs::exists(install_dir().parent_path())) << "Program Files\\Lanternmoor is left behind";
    EXPECT_FALSE(menu_shortcut()) << "the Start-menu shortcut is left behind";
    EXPECT_TRUE(installed_products().empty());
    EXPECT_FALSE(platform::query_service(kService)) << "the service is left behind";
  }

  void remove_everything() {
    for (const auto& p : installed_products()) msiexec("/x", p.code, {"REMOVEDATA=1"}, logs_ / "clean-up.log");
    if (platform::query_service(kService)) platform::remove_service(kService, 60s);
    platform::delete_autostart_value(kService);
    std::error_code ec;
    fs::remove_all(data_dir(), ec);
  }

  fs::path logs_;
};

// The rows that make the package what it is, read with the host's msiinfo: the order of the
// custom actions among the standard ones (wixl files a relative placement after the end), the
// shared upgrade code, and the service control whoever installed the service.
TEST_F(MsiPackage, BothPackagesShareTheUpgradeCodeAndRunTheirActionsInPlace) {
  if (!test::host_reachable()) GTEST_SKIP() << "the host's shell is out of reach";
  struct Tables {
    std::map<std::string, std::string> property;
    std::map<std::string, std::pair<std::string, int>> sequence;  // action: condition, number
    std::map<std::string, std::pair<int, std::string>> action;    // action: type, target
    std::string service_control, summary, launch;
  };
  auto read = [](const fs::path& package) {
    const std::string p = test::shell_quote(package.string());
    const auto r = test::run_host("for t in Property InstallExecuteSequence CustomAction ServiceControl LaunchCondition; do "
                                  "echo \"== $t\"; msiinfo export " + p + " $t || exit 1; done; echo '== suminfo'; msiinfo suminfo " + p);
    EXPECT_TRUE(r.finished && r.exit_code == 0) << r.out;
    Tables t;
    std::istringstream lines(r.out);
    std::string table;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("== ", 0) == 0) {
        table = line.substr(3);
        continue;
      }
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
      if (table == "Property" && f.size() == 2) t.property[f[0]] = f[1];
      if (table == "InstallExecuteSequence" && f.size() == 3 && std::isdigit(static_cast<unsigned char>(f[2][0])))
        t.sequence[f[0]] = {f[1], std::stoi(f[2])};
      if (table == "CustomAction" && f.size() >= 4 && std::isdigit(static_cast<unsigned char>(f[1][0])))
        t.action[f[0]] = {std::stoi(f[1]), f[3]};
      if (table == "ServiceControl") t.service_control += line + "\n";
      if (table == "LaunchCondition") t.launch += line + "\n";
      if (table == "suminfo") t.summary += line + "\n";
    }
    return t;
  };
  const Tables now = read(kPackage);
  const Tables next = read(kNextPackage);

  const auto& s = now.sequence;
  auto at = [&](const std::string& a) { return s.count(a) ? s.at(a).second : -1; };
  EXPECT_EQ(now.property.at("ProductVersion"), std::string(VERSION));
  EXPECT_EQ(next.property.at("ProductVersion"), kNextVersion);
  EXPECT_EQ(now.property.at("UpgradeCode"), next.property.at("UpgradeCode"));
  EXPECT_NE(now.property.at("ProductCode"), next.property.at("ProductCode"));
  EXPECT_EQ(now.property.at("ALLUSERS"), "1");
  // INSTALLSERVICE: the command line's, else the installed version's (read back from its
  // registry value), else 1; the choices are made before the launch conditions.
  EXPECT_EQ(now.action.at("DefaultToService").second, "1");
  EXPECT_LT(at("AppSearch"), at("KeepInstalledServiceChoice"));
  EXPECT_LT(at("KeepInstalledServiceChoice"), at("DefaultToService"));
  EXPECT_LT(at("DefaultToService"), at("LaunchConditions"));
  EXPECT_THAT(now.summary, HasSubstr("x64;1033"));
  EXPECT_THAT(now.launch, HasSubstr(kDowngradeMessage));
  // Stopped at install and removal, deleted at removal, waited for: 0x02 | 0x20 | 0x80.
  EXPECT_THAT(now.service_control, HasSubstr("ConnectorServiceControl\tLanternmoorConnector\t162\t\t1\tConnectorProgram"));

  constexpr int deferred = 0x400, no_impersonation = 0x800;
  // The program sets up its service once its files are in and before the end of the script,
  // as the system (not the user who runs msiexec).
  EXPECT_EQ(now.action.at("InstallConnectorService").second, "--install-service");
  EXPECT_EQ(now.action.at("InstallConnectorService").first & (deferred | no_impersonation), deferred | no_impersonation);
  EXPECT_GT(at("InstallConnectorService"), at("InstallFiles"));
  EXPECT_LT(at("InstallConnectorService"), at("InstallFinalize"));
  EXPECT_EQ(s.at("InstallConnectorService").first, "NOT REMOVE AND INSTALLSERVICE=\"1\"");
  // The tray's start entry is the installing user's own.
  EXPECT_EQ(now.action.at("EnableTrayAutostart").first & (deferred | no_impersonation), deferred);
  EXPECT_LT(at("EnableTrayAutostart"), at("InstallFinalize"));
  // The data goes only after the service has been stopped and deleted, and never in an upgrade.
  EXPECT_GT(at("RemoveDataFolder"), at("DeleteServices"));
  EXPECT_LT(at("RemoveDataFolder"), at("InstallFinalize"));
  EXPECT_THAT(s.at("RemoveDataFolder").first, HasSubstr("REMOVEDATA=\"1\" AND NOT UPGRADINGPRODUCTCODE"));
  EXPECT_LT(at("SetDataFolderRemover"), at("RemoveDataFolder"));
}

// The default install: the service runs the installed program as LocalSystem, picks up the
// configuration saved after the install, answers a request; the newer package brings it back
// from its own program with the configuration kept; removal takes the service and keeps the data.
TEST_F(MsiPackage, TheServiceIsInstalledConfiguredUpgradedAndRemovedWithItsDataKept) {
  if (!program_has_service_mode()) GTEST_SKIP() << "the program has no service mode yet";
  const auto installed = install(kPackage, {}, "install");
  ASSERT_EQ(installed.exit_code, 0) << installed.log;
  for (const char* file : {"LanternmoorConnector.exe", "LanternmoorConfig.exe", "LanternmoorGui.dll"})
    EXPECT_TRUE(fs::exists(install_dir() / file)) << file;
  const auto link = menu_shortcut();
  ASSERT_TRUE(link);
  const auto target = read_shortcut(*link);
  EXPECT_EQ(fs::path(target.program).filename(), "LanternmoorConfig.exe");
  EXPECT_TRUE(fs::equivalent(target.program, install_dir() / "LanternmoorConfig.exe")) << target.program;
  // Through a file inside it: the shortcut's folder ends with a separator.
  EXPECT_TRUE(fs::equivalent(target.working_dir / "LanternmoorConfig.exe", install_dir() / "LanternmoorConfig.exe"))
      << target.working_dir;
  auto products = installed_products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].version, std::string(VERSION));
  EXPECT_EQ(products[0].publisher, "Lanternmoor");
  const std::string first_code = products[0].code;

  // --install-service returns once the service is RUNNING, configured or not.
  auto service = platform::query_service(kService);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->state, platform::ServiceState::running);
  EXPECT_EQ(service->account, "LocalSystem");
  EXPECT_THAT(service->command_line, HasSubstr(installed_program().string()));
  EXPECT_THAT(service->command_line, EndsWith("--run-service"));

  test::DevPeer peer("msi-token");
  const auto saved = configure(peer.url(), "msi-token");
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  EXPECT_TRUE(test::eventually([&] { return peer.errors().find("connector connected (version " + std::string(VERSION) + ")") != std::string::npos; }, 60s))
      << peer.errors();
  peer.send(R"({"action": "ping", "id": "msi-1"})");
  ASSERT_TRUE(test::eventually([&] { return peer.replies().find('\n') != std::string::npos; }, 30s)) << peer.errors();
  const auto reply = Json::parse(peer.replies().substr(0, peer.replies().find('\n')));
  EXPECT_EQ(reply.value("id", ""), "msi-1");
  EXPECT_EQ(reply["response"].value("pong", false), true) << reply.dump();
  const std::string configuration = test::read_file(data_dir() / "connector_config.json");
  ASSERT_FALSE(configuration.empty());

  const auto upgraded = install(kNextPackage, {}, "upgrade");
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.log;
  products = installed_products();
  ASSERT_EQ(products.size(), 1u) << "the older product is still registered beside the newer";
  EXPECT_EQ(products[0].version, kNextVersion);
  EXPECT_NE(products[0].code, first_code);
  EXPECT_TRUE(test::eventually([&] { return peer.errors().find("connector connected (version " + kNextVersion + ")") != std::string::npos; }, 60s))
      << "the service did not come back from the new program: " << peer.errors();
  service = platform::query_service(kService);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->state, platform::ServiceState::running);
  EXPECT_EQ(test::read_file(data_dir() / "connector_config.json"), configuration);

  const auto removed = remove(kNextPackage, {}, "remove");
  ASSERT_EQ(removed.exit_code, 0) << removed.log;
  expect_removed();
  EXPECT_EQ(test::read_file(data_dir() / "connector_config.json"), configuration) << "the configuration went with the package";
}

// INSTALLSERVICE=0: no service, the installing user's tray starts at logon, and the newer package
// keeps that choice without being told; an older package is refused while the newer is
// installed; removal takes the start entry and keeps the data unless REMOVEDATA=1.
TEST_F(MsiPackage, WithoutTheServiceTheTrayStartsAtLogonAndRemovalTakesTheDataOnlyWhenAsked) {
  const std::string tray_command = "\"" + installed_program().string() + "\" --tray";
  const auto installed = install(kPackage, {"INSTALLSERVICE=0"}, "install");
  ASSERT_EQ(installed.exit_code, 0) << installed.log;
  const auto products_now = installed_products();
  ASSERT_EQ(products_now.size(), 1u);
  // The Installed-apps icon: the installer's copy, which its DisplayIcon names on Windows.
  EXPECT_TRUE(fs::exists(known_folder(FOLDERID_Windows) / "Installer" / products_now[0].code / "connector.ico"));
  EXPECT_FALSE(platform::query_service(kService));
  EXPECT_EQ(registry_string(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"LanternmoorConnector"),
            tray_command);
  const auto saved = configure("ws://127.0.0.1:9/ws/connector", "tray-token");
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  const std::string configuration = test::read_file(data_dir() / "connector_config.json");
  ASSERT_FALSE(configuration.empty());

  const auto upgraded = install(kNextPackage, {}, "upgrade");
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.log;
  auto products = installed_products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].version, kNextVersion);
  EXPECT_EQ(file_version(installed_program()), kNextVersion);
  EXPECT_EQ(registry_string(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"LanternmoorConnector"),
            tray_command);
  EXPECT_FALSE(platform::query_service(kService));

  const auto downgrade = install(kPackage, {"INSTALLSERVICE=0"}, "downgrade");
  EXPECT_EQ(downgrade.exit_code, kInstallFailed);
  // Refused for the installed newer product (Wine's log leaves out the message's text).
  EXPECT_THAT(downgrade.log, HasSubstr("WIX_DOWNGRADE_DETECTED = " + products[0].code));
  products = installed_products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].version, kNextVersion);
  EXPECT_EQ(file_version(installed_program()), kNextVersion);

  const auto removed = remove(kNextPackage, {}, "remove");
  ASSERT_EQ(removed.exit_code, 0) << removed.log;
  expect_removed();
  EXPECT_FALSE(platform::autostart_value_exists(kService));
  EXPECT_EQ(test::read_file(data_dir() / "connector_config.json"), configuration);

  const auto again = install(kPackage, {"INSTALLSERVICE=0"}, "install-again");
  ASSERT_EQ(again.exit_code, 0) << again.log;
  const auto purged = remove(kPackage, {"REMOVEDATA=1"}, "remove-data");
  ASSERT_EQ(purged.exit_code, 0) << purged.log;
  expect_removed();
  EXPECT_FALSE(fs::exists(data_dir())) << "REMOVEDATA=1 left the data folder";
}

}  // namespace
}  // namespace lmc
