// The Windows bodies of the detached start, loadable modules, the system's text, owner-only
// folders and the log file that several processes share.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/log_file.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/windows/windows_api.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the full path in the system directory, so the tests do not depend on PATH or the current
// folder.
fs::path system_program(const wchar_t* name) {
  wchar_t dir[MAX_PATH] = {};
  ::GetSystemDirectoryW(dir, MAX_PATH);
  return fs::path(dir) / name;
}

TEST(WindowsDetachedStart, HiddenChildRunsOnItsOwnAndAMissingProgramIsReported) {
  test::TempDataDir dir;
  const auto marker = dir.program_data() / "started.txt";
  platform::start_detached_process(system_program(L"cmd.exe"), {"/c", "echo started> " + marker.string()},
                                   platform::ChildWindow::none);
  // Polls for up to 20 seconds (1000 times 20 ms), as the child runs on its own. The size is
  // checked too, because the redirection creates the file before echo has written to it.
  for (int i = 0; i < 1000 && !(fs::exists(marker) && fs::file_size(marker) > 0); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(test::read_file(marker).find("started"), std::string::npos) << "the child never ran";

  const auto missing = dir.program_data() / "no-such-program.exe";
  // Caught by hand instead of with EXPECT_THROW so that the message can be examined: it must name
  // the program and carry the system's error number.
  try {
    platform::start_detached_process(missing, {}, platform::ChildWindow::none);
    ADD_FAILURE() << "a missing program must not count as started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-program.exe"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(error "), std::string::npos) << "the system's cause: " << e.what();
  }
  EXPECT_EQ(platform::executable_file_name("LanternmoorConnector"), "LanternmoorConnector.exe");
}

TEST(WindowsModules, LoadsFindsEntryPointsAndDescribesAFailure) {
  EXPECT_EQ(platform::module_file_name("LanternmoorGui"), "LanternmoorGui.dll");
  std::string error;
  void* kernel = platform::load_module(system_program(L"kernel32.dll"), error);
  ASSERT_NE(kernel, nullptr) << error;
  EXPECT_NE(platform::module_symbol(kernel, "GetCurrentProcessId"), nullptr);
  EXPECT_EQ(platform::module_symbol(kernel, "lmc_no_such_entry_point"), nullptr);
  // A null module must give null: GetProcAddress itself takes a null handle to mean the running
  // program.
  EXPECT_EQ(platform::module_symbol(nullptr, "GetCurrentProcessId"), nullptr);

  test::TempDataDir dir;
  const auto broken = dir.program_data() / "broken.dll";
  {
    // The stream closes at the end of the statement, so the loader finds a complete file that is
    // not held open.
    std::ofstream(broken) << "not a module";
  }
  for (const auto& file : {dir.program_data() / "missing.dll", broken}) {
    // Cleared so that the message of the previous file cannot satisfy the checks for this one.
    error.clear();
    EXPECT_EQ(platform::load_module(file, error), nullptr) << file;
    EXPECT_NE(error.find(file.filename().string()), std::string::npos) << error;
    EXPECT_NE(error.find("(error "), std::string::npos) << "the loader's cause: " << error;
  }
}

TEST(WindowsSystemText, AnsiBytesBecomeUtf8) {
  EXPECT_EQ(platform::decode_system_text(""), "");
  EXPECT_EQ(platform::decode_system_text("plain text\r\n"), "plain text\r\n");
  // The outcome depends on the machine's ANSI code page, so each known page has its own bytes. In
  // 1252, 0xE9 is é and 0x80 is the euro sign. In UTF-8, 0xFF is never valid and becomes U+FFFD,
  // while the text around it survives.
  const UINT acp = ::GetACP();
  if (acp == 1252) {
    EXPECT_EQ(platform::decode_system_text("Caf\xE9 \x80"), "Caf\u00e9 \u20ac");
  } else if (acp == CP_UTF8) {
    EXPECT_EQ(platform::decode_system_text("Caf\xC3\xA9 \xFF!"), "Caf\u00e9 \uFFFD!");
  } else {
    GTEST_SKIP() << "no expectation for code page " << acp;
  }
}

// Three missing levels are created in one call. A second call on the finished folder must succeed,
// while an ordinary file at the path is an error.
TEST(WindowsOwnerOnlyFolder, CreatedWithItsParentsAndLeftAloneWhenPresent) {
  test::TempDataDir dir;
  const auto target = dir.program_data() / "a" / "b" / "logs";
  platform::create_directories_owner_only(target);
  ASSERT_TRUE(fs::is_directory(target));
  std::ofstream(target / "inside.txt") << "x";  // the owner can use it
  EXPECT_EQ(test::read_file(target / "inside.txt"), "x");
  platform::create_directories_owner_only(target);  // present: no error
  std::ofstream(dir.program_data() / "file") << "x";
  EXPECT_THROW(platform::create_directories_owner_only(dir.program_data() / "file"), fs::filesystem_error);
}

// Two handles in one process stand for two processes that share a log, with a cap of 40 bytes and
// two old files. Each append must reach the file that currently bears the name, even if the other
// handle has rotated it. The order of the appends matters, since every expected rotation follows
// from the sizes written before.
TEST(WindowsSharedLogFile, RotationByOneHandleIsFollowedByTheOther) {
  test::TempDataDir dir;
  const auto log = dir.program_data() / "connector.log";
  // Old files add a number to the full name: connector.log.1 is the newest and connector.log.2 the
  // one before it.
  auto numbered = [&](int n) { return fs::path(log.wstring() + L"." + std::to_wstring(n)); };
  platform::SharedLogFile first(log, 40, 2);
  platform::SharedLogFile second(log, 40, 2);
  first.append("first-1 .............\n");   // 22 bytes
  second.append("second-1 ............\n");  // 44 would pass the cap: rotates first
  EXPECT_EQ(test::read_file(numbered(1)), "first-1 .............\n");
  EXPECT_EQ(test::read_file(log), "second-1 ............\n");
  // `first` still holds the file that was renamed away; it writes on into the new one.
  first.append("first-2\n");
  EXPECT_EQ(test::read_file(log), "second-1 ............\nfirst-2\n");
  EXPECT_EQ(test::read_file(numbered(1)), "first-1 .............\n");
  // The log holds 30 bytes (22 + 8), and 22 more would make 52, so it rotates: .1 moves to .2, the
  // log becomes .1, and the line starts a new file.
  second.append("second-2 ............\n");
  EXPECT_EQ(test::read_file(numbered(2)), "first-1 .............\n");
  EXPECT_EQ(test::read_file(numbered(1)), "second-1 ............\nfirst-2\n");
  EXPECT_EQ(test::read_file(log), "second-2 ............\n");
  // Once the name is bound to another file, a stale handle reopens instead of rotating again.
  first.append("first-3\n");
  // 22 + 8 bytes stay under the cap, so the line joins the current file.
  EXPECT_EQ(test::read_file(log), "second-2 ............\nfirst-3\n");
  EXPECT_FALSE(fs::exists(numbered(3))) << "only two old files are kept";
}

}  // namespace
}  // namespace lmc
