// The Windows platform layer against the real system: the registry, named mutexes, files
// and their security, child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/machine_lock.h"
#include "platform/process.h"
#include "platform/sql_instances.h"
#include "platform/system.h"
#include "platform/windows/windows_api.h"
// After <windows.h>, which they build on.
#include <aclapi.h>
#include <sddl.h>
#include "support/environment.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::win::Handle;
using platform::win::narrow;
using platform::win::widen;

// This test program run again as a child, limited to one of the helpers below.
platform::ProcessResult run_self(const std::string& helper, std::vector<std::string> extra = {},
                                 std::chrono::milliseconds timeout = 120s) {
  std::vector<std::string> argv{platform::current_executable_path().string(), "--gtest_also_run_disabled_tests",
                                "--gtest_filter=WindowsChild." + helper};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return platform::run_process(argv, timeout, platform::ChildWindow::none);
}

// Wine's file system keeps neither the sharing rules of a rename nor, on file systems without
// extended attributes, a file's security descriptor the way Windows does.
bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The line a child helper printed among GoogleTest's own.
bool printed_line(const platform::ProcessResult& r, const std::string& line) {
  return r.out.find("\n" + line + "\r\n") != std::string::npos || r.out.find("\n" + line + "\n") != std::string::npos;
}

std::string value_data(const std::string& name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
    return "(no key)";
  DWORD type = 0;
  wchar_t data[1024] = {};
  DWORD size = sizeof data - sizeof(wchar_t);
  const LONG rc = ::RegQueryValueExW(key, widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return "(no value)";
  return (type == REG_SZ ? "REG_SZ " : "other ") + narrow(std::wstring(data, size / sizeof(wchar_t) - 1));
}

// ---- helpers run as children ----------------------------------------------------------------

TEST(WindowsChild, DISABLED_PrintArguments) {
  // Everything after "--" as this program's C runtime parsed it.
  const auto args = ::testing::internal::GetArgvs();
  std::string out;
  bool after = false;
  for (const auto& a : args) {
    if (after) out += "[" + a + "]";
    if (a == "--") after = true;
  }
  std::fprintf(stdout, "ARGS%s\n", out.c_str());
  std::fprintf(stderr, "to stderr\n");
}

TEST(WindowsChild, DISABLED_SleepLong) { std::this_thread::sleep_for(600s); }

// Starts a long sleeper that inherits this helper's output handles, as a tool's own helper
// process may, and ends at once.
TEST(WindowsChild, DISABLED_LeaveAHelperHoldingTheOutput) {
  std::wstring line = L"\"" + platform::current_executable_path().wstring() +
                      L"\" --gtest_also_run_disabled_tests --gtest_filter=WindowsChild.DISABLED_SleepLong";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::fprintf(stdout, "HELPER %lu\n", static_cast<unsigned long>(pi.dwProcessId));
  std::fflush(stdout);
}

TEST(WindowsChild, DISABLED_PrintSerial) {
  std::fprintf(stdout, "SERIAL[%s]\n", platform::machine_serial().c_str());
}

TEST(WindowsChild, DISABLED_TryLock) {
  const auto args = ::testing::internal::GetArgvs();
  const auto result = platform::acquire_machine_lock(args.back());
  std::fprintf(stdout, "%s\n", result == platform::LockResult::acquired ? "acquired" : "refused");
}

// ---- tests --------------------------------------------------------------------------------

TEST(WindowsRunKey, ValueRoundTripAndDelete) {
  const std::string name = "LmcTest-" + std::to_string(platform::current_pid());
  const std::string command = "\"C:\\Program Files\\Tools\\Lanternmoor Connector.exe\" --tray";
  EXPECT_FALSE(platform::autostart_value_exists(name));
  EXPECT_FALSE(platform::delete_autostart_value(name)) << "nothing to delete";
  platform::write_autostart_value(name, command);
  EXPECT_TRUE(platform::autostart_value_exists(name));
  EXPECT_EQ(value_data(name), "REG_SZ " + command);
  platform::write_autostart_value(name, "\"C:\\other\\\u00e9t\u00e9.exe\" --tray");  // overwritten, non-ASCII kept
  EXPECT_EQ(value_data(name), "REG_SZ \"C:\\other\\\u00e9t\u00e9.exe\" --tray");
  EXPECT_TRUE(platform::delete_autostart_value(name));
  EXPECT_FALSE(platform::autostart_value_exists(name));
  EXPECT_EQ(value_data(name), "(no value)");
}

TEST(WindowsMachineLock, HeldByOneProcessRefusedToAnother) {
  const std::string name = "Global\\LmcTestMutex-" + std::to_string(platform::current_pid());
  EXPECT_TRUE(printed_line(run_self("DISABLED_TryLock", {"--", name}), "acquired")) << "free while nobody holds it";
  ASSERT_EQ(platform::acquire_machine_lock(name), platform::LockResult::acquired);
  EXPECT_TRUE(printed_line(run_self("DISABLED_TryLock", {"--", name}), "refused"));
  platform::release_machine_lock();
  EXPECT_TRUE(printed_line(run_self("DISABLED_TryLock", {"--", name}), "acquired")) << "free again after the release";
  EXPECT_TRUE(platform::machine_lock_file(name).empty());
}

// The lock folder setting of a program's environment qualifies the mutex: the same name under
// another folder is another lock, and a refused attempt leaves the holder's lock as it was.
TEST(WindowsMachineLock, TheLockFolderSettingSeparatesLocksOfOneName) {
  const std::string name = "Global\\LmcTestMutex-folder-" + std::to_string(platform::current_pid());
  ASSERT_EQ(platform::acquire_machine_lock(name), platform::LockResult::acquired);
  EXPECT_EQ(platform::acquire_machine_lock(name), platform::LockResult::held_elsewhere) << "a second attempt here";
  EXPECT_TRUE(printed_line(run_self("DISABLED_TryLock", {"--", name}), "refused")) << "the same folder";
  const auto own = test::private_lock_dir().string();
  test::set_env(platform::kMachineLockDirVariable, own + "-other");
  EXPECT_TRUE(printed_line(run_self("DISABLED_TryLock", {"--", name}), "acquired")) << "another folder";
  test::set_env(platform::kMachineLockDirVariable, own);
  platform::release_machine_lock();
  EXPECT_TRUE(printed_line(run_self("DISABLED_TryLock", {"--", name}), "acquired")) << "the holder's lock was released";
}

TEST(WindowsRunProcess, ArgumentsOutputsAndExitCode) {
  const auto r = run_self("DISABLED_PrintArguments", {"--", "plain", "with space", "", "q\"uote", "tail\\", "a\\\\\"b",
                                                      "\u00e9t\u00e9"});
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(printed_line(r, "ARGS[plain][with space][][q\"uote][tail\\][a\\\\\"b][\u00e9t\u00e9]")) << r.out;
  EXPECT_NE(r.err.find("to stderr"), std::string::npos);

  const auto exit3 = platform::run_process({"cmd", "/c", "exit 3"}, 60s, platform::ChildWindow::none);
  EXPECT_EQ(exit3.exit_code, 3);
  EXPECT_FALSE(platform::run_process({"lmc-no-such-program-xyz"}, 10s).started);
  EXPECT_FALSE(platform::run_process({}, 10s).started);
}

TEST(WindowsRunProcess, ChildThatOutlivesItsTimeOutIsKilled) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_self("DISABLED_SleepLong", {}, 2s);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(WindowsRunProcess, EndsWithTheChildWhileAHelperStillHoldsItsOutput) {
  // Under Wine the desktop process that a tool's first window start brings up is such a
  // helper: waiting for it made every first wmic of a session a time-out.
  const auto r = run_self("DISABLED_LeaveAHelperHoldingTheOutput", {}, 120s);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const auto at = r.out.find("HELPER ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << "the child's last words are kept: " << r.out;
  // The helper was in the child's job, which ends with the call.
  const auto helper = std::stoll(r.out.substr(at + 7));
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !platform::process_exists(helper);
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << "helper " << helper << " still runs";
}

TEST(WindowsProcessExists, LiveAndEndedProcesses) {
  EXPECT_TRUE(platform::process_exists(platform::current_pid()));
  for (std::int64_t bad : {0LL, -1LL, 1LL << 40}) EXPECT_FALSE(platform::process_exists(bad));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"cmd /c exit 0";
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  Handle process(pi.hProcess), thread(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  // Ended, though our handle still keeps its object.
  EXPECT_FALSE(platform::process_exists(pi.dwProcessId));
}

TEST(WindowsFiles, AtomicReplaceWhileAnotherHandleReads) {
  test::TempDataDir dir;
  const auto target = dir.program_data() / "status";
  platform::write_file_atomically(target, "old");
  if (!under_wine()) {
    // A reader that shares deletion does not hold the replace up and keeps reading the old file.
    Handle reader(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader);
    platform::write_file_atomically(target, "new");
    char buf[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(::ReadFile(reader.get(), buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "old");
  }
  else {
    platform::write_file_atomically(target, "new");
  }
  EXPECT_EQ(test::read_file(target), "new");
  {
    // A reader opened as the C runtime opens files holds it up until it closes.
    Handle reader(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader);
    std::atomic<bool> replaced{false};
    std::thread writer([&] {
      platform::write_file_atomically(target, "newer");
      replaced = true;
    });
    std::this_thread::sleep_for(200ms);
    reader.reset();
    writer.join();
    EXPECT_TRUE(replaced);
  }
  EXPECT_EQ(test::read_file(target), "newer");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.program_data())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"status"}) << "no temporary left behind";

  EXPECT_THROW(platform::write_file_atomically(dir.program_data() / "no" / "f", "x"), fs::filesystem_error);
  EXPECT_TRUE(platform::create_file_exclusively(dir.program_data() / "key", "first"));
  EXPECT_FALSE(platform::create_file_exclusively(dir.program_data() / "key", "second"));
  EXPECT_EQ(test::read_file(dir.program_data() / "key"), "first");
}

TEST(WindowsFiles, OwnerOnlyFileAllowsOwnerSystemAndAdministratorsOnly) {
  test::TempDataDir dir;
  const auto target = dir.program_data() / "connector_config.json";
  platform::write_file_atomically(target, "{}", platform::FileAccess::owner_only);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr) << "a null DACL lets everyone in";
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
  const std::string sddl = narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  if (under_wine() && sddl.rfind("D:P", 0) != 0) GTEST_SKIP() << "Wine kept no security descriptor here: " << sddl;
  EXPECT_EQ(sddl.rfind("D:P", 0), 0u) << sddl << ": entries from the folder must not be inherited";
  EXPECT_EQ(std::count(sddl.begin(), sddl.end(), '('), 3) << sddl;
  EXPECT_NE(sddl.find(";;;SY)"), std::string::npos) << sddl;
  EXPECT_NE(sddl.find(";;;BA)"), std::string::npos) << sddl;
  EXPECT_EQ(sddl.find(";;;WD)"), std::string::npos) << sddl << ": Everyone must not be listed";
}

TEST(WindowsSystem, MachineSerialHostNameAndEnvironment) {
  // The serial is half of the token key: this process, a second call and another process all
  // read the same text, and where the tool exists it is never given up on for being slow.
  const bool tool_exists = platform::run_process({"wmic", "os", "get", "serialnumber"}, 300s).started;
  const std::string serial = platform::machine_serial();
  if (tool_exists) {
    EXPECT_FALSE(serial.empty());
  }
  EXPECT_EQ(platform::machine_serial(), serial) << "the key derived from it must not change";
  // The serial holds the tool's inner line end, which the child's text mode wrote as CR LF.
  std::string printed = run_self("DISABLED_PrintSerial").out;
  std::erase(printed, '\r');
  EXPECT_NE(printed.find("SERIAL[" + serial + "]"), std::string::npos) << printed;
  EXPECT_EQ(serial.find('\0'), std::string::npos) << "UTF-16 output read as bytes";
  EXPECT_EQ(serial.find('\r'), std::string::npos);
  EXPECT_FALSE(platform::host_name().empty());

  ::_wputenv_s(L"LMC_TEST_PATH", L"C:\\Daten\\\u00e9t\u00e9");
  EXPECT_EQ(platform::environment_path("LMC_TEST_PATH"), fs::path(L"C:\\Daten\\\u00e9t\u00e9"));
  ::_wputenv_s(L"LMC_TEST_PATH", L"");
  EXPECT_EQ(platform::environment_path("LMC_TEST_PATH"), std::nullopt);
  EXPECT_EQ(platform::default_program_data_dir(), fs::path(L"C:\\ProgramData"));
}

TEST(WindowsSqlInstances, NamesUnderTheInstanceKey) {
  const wchar_t* key_path = L"SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    ::RegCloseKey(key);
    GTEST_SKIP() << "a real SQL Server installation is registered here";
  }
  EXPECT_TRUE(platform::registered_sql_server_instances({}).empty());
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    GTEST_SKIP() << "no right to write HKEY_LOCAL_MACHINE";
  const wchar_t data[] = L"MSSQL16.X";
  for (const wchar_t* name : {L"MSSQLSERVER", L"SQLEXPRESS"})
    ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof data);
  ::RegCloseKey(key);
  auto names = platform::registered_sql_server_instances({});
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"MSSQLSERVER", "SQLEXPRESS"}));
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_path);
}

}  // namespace
}  // namespace lmc
