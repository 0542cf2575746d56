// The connector program on Windows as an administrator uses it: --configure at the prompt,
// --status and the autostart value in the user's Run key, then --console serving the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"
#include "connector_service/console_mode.h"
#include "platform/autostart.h"
#include "platform/windows/windows_api.h"
#include "support/child_process.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests look up, and the guard deletes, the value under this name, so it has to match the one
// the program writes.
constexpr const char* kValueName = "LanternmoorConnector";

// Each call is a separate process. Between calls, state survives only in the data directory and
// the user's Run key, and only the first of these is private to the test.
test::ChildResult run_program(const test::TempDataDir& data, std::vector<std::string> args, std::string input = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  test::ChildRun r;
  r.program = LMC_CONNECTOR_EXE;
  r.args = std::move(args);
  r.stdin_text = std::move(input);
  r.env = {{"PROGRAMDATA", data.program_data().string()}};
  r.timeout = timeout;
  auto result = test::run_child(r);
  EXPECT_TRUE(result.started) << result.out;
  return result;
}

// The program's text mode turns each line end into CR LF.
std::string lf(std::string s) {
  // Drops every '\r', so the expected texts can be written with plain '\n'.
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// Leaves the user's Run key as it found it.
class RunKeyGuard {
 public:
  // Remembers only whether the value existed, not what it held. It can therefore remove a value
  // the test added but not bring back one that was overwritten.
  RunKeyGuard() : had_(platform::autostart_value_exists(kValueName)) {}
  // Runs on an early return from a failed ASSERT too, so no autostart entry is left pointing at a
  // test build.
  ~RunKeyGuard() {
    if (!had_) platform::delete_autostart_value(kValueName);
  }
  bool had() const { return had_; }

 private:
  bool had_;
};

TEST(WindowsProgram, ConfigureStatusAndAutostartInTheRunKey) {
  RunKeyGuard guard;
  if (guard.had()) GTEST_SKIP() << "this user's Run key already starts a connector";
  test::TempDataDir data;

  auto r = run_program(data, {"--status"});
  EXPECT_EQ(r.exit_code, 0);
  // Then the service's line, whose content the tests under the service manager check.
  EXPECT_THAT(lf(r.out), HasSubstr("Configuration: \xE2\x9C\x97 Not configured\nAuto-start: \xE2\x9C\x97 Disabled\n"
                                   "Windows service: "));
  EXPECT_THAT(lf(r.out), Not(HasSubstr("Site policy"))) << "no policy file, no line";

  r = run_program(data, {"--configure"}, "tok-w\r\nws://127.0.0.1:9/ws/connector\r\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(lf(r.out), HasSubstr("\xE2\x9C\x93 Configuration saved!\n  Config location: " +
                                   (data.data_dir() / "connector_config.json").string() + "\n"));
  EXPECT_TRUE(fs::exists(data.data_dir() / ".key"));

  r = run_program(data, {"--enable-autostart"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(lf(r.out), EndsWith("Auto-start enabled successfully\n"));
  ASSERT_TRUE(platform::autostart_value_exists(kValueName));
  // The child's own path between quotes, then --tray, as the log line says.
  EXPECT_THAT(r.err, HasSubstr(" - INFO - Auto-start enabled: "));
  EXPECT_THAT(r.err, HasSubstr("LanternmoorConnector.exe"));

  r = run_program(data, {"--status"});
  EXPECT_THAT(lf(r.out), HasSubstr("Configuration: \xE2\x9C\x93 Configured\nAuto-start: \xE2\x9C\x93 Enabled\n"
                                   "Windows service: "));
  EXPECT_THAT(lf(r.out), Not(HasSubstr("Site policy"))) << "no policy file, no line";

  r = run_program(data, {"--disable-autostart"});
  EXPECT_THAT(lf(r.out), EndsWith("Auto-start disabled successfully\n"));
  EXPECT_FALSE(platform::autostart_value_exists(kValueName));
}

// Returns "" while the status file cannot be parsed yet, so the caller can simply poll until the
// wanted word appears.
std::string status_in(const fs::path& data_dir) {
  try {
    return Json::parse(test::read_file(data_dir / "connector.status")).at("status").get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

// The connector program started with both outputs in files, ended by the test.
class ConsoleChild {
 public:
  // Starts the program at once. If that fails, process_ stays empty and started() returns false,
  // which the test must check.
  ConsoleChild(const fs::path& out, const fs::path& err) {
    // A child can only use handles that are marked inheritable, and only when CreateProcessW is
    // also told to pass them on, as the TRUE below does.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto open = [&](const fs::path& p) {
      // Sharing for reading lets the test open the files while the child may still have them open
      // for writing.
      return platform::win::Handle(::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                 &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    // Closed when the constructor returns; the child keeps writing through the handles it
    // inherited.
    platform::win::Handle out_file = open(out), err_file = open(err);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // Without this flag the handles in the structure are ignored.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_file.get();
    si.hStdError = err_file.get();
    // The quotes keep a path with spaces in one piece. CreateProcessW may write into the command
    // line, so it needs a modifiable string and not a literal.
    std::wstring line = L"\"" + fs::path(LMC_CONNECTOR_EXE).wstring() + L"\" --console";
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      ::CloseHandle(pi.hThread);
      process_ = platform::win::Handle(pi.hProcess);
    }
  }
  ~ConsoleChild() { end(); }
  bool started() const { return static_cast<bool>(process_); }
  // A wait of zero length only asks: WAIT_TIMEOUT means the process has not ended. Without a
  // process the answer is false.
  bool running() const { return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
  // Does nothing if the process never started or has already ended, so the destructor may call it
  // again. TerminateProcess returns before the process is gone, hence the wait without limit;
  // after it the output files no longer change.
  void end() {
    if (!running()) return;
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
  }

 private:
  platform::win::Handle process_;
};

TEST(WindowsProgram, ConsoleAfterConfigureReadsTheTokenAndServesAPing) {
  // --configure and --console are separate starts of the program, each deriving the token key
  // from the machine identity: the second must read back what the first saved.
  test::TempDataDir data;
  // Set by the server's handler and polled by the test body, hence atomic.
  std::atomic<bool> replied{false};
  test::TestServer server([&](test::ServerSession& s) -> boost::asio::awaitable<void> {
    co_await s.send(R"({"action": "ping", "id": 1})");
    auto reply = co_await s.receive();
    replied = reply.has_value() && reply->find("\"pong\": true") != std::string::npos;
    // Holds the connection open after the pong, so that the connector stays connected while the
    // test looks at its status.
    for (;;) {
      auto message = co_await s.receive();
      if (!message) break;
    }
  });

  // The server must already be running, because the URL saved here contains its port.
  auto r = run_program(data, {"--configure"}, "tok-console\r\n" + server.url() + "\r\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const auto out_path = data.program_data() / "stdout.txt", err_path = data.program_data() / "stderr.txt";
  std::string log;
  {
    ConsoleChild child(out_path, err_path);
    ASSERT_TRUE(child.started());
    // The wait also ends when the child dies, so a failed start does not cost the full 90 seconds.
    // As that too counts as success for the wait, replied is checked again afterwards.
    const bool served = test::wait_until(
        [&] { return (replied && status_in(data.data_dir()) == "connected") || !child.running(); },
        std::chrono::seconds(90)) && replied;
    // Must precede end(), after which the child is never running.
    EXPECT_TRUE(child.running()) << "console mode ended by itself";
    // Ended before the log is read, so that the log is complete, and before the fatal check, so
    // that its message can show it.
    child.end();
    log = test::read_file(err_path);
    ASSERT_TRUE(served) << log;
  }
  const auto targets = server.targets();
  ASSERT_FALSE(targets.empty());
  // The token travels in the "key" query parameter of the handshake request. Only the first
  // connection is looked at, in case the connector made more than one.
  EXPECT_EQ(test::query_param(targets.front(), "key"), std::string("tok-console")) << "the token saved by --configure";
  // The child was terminated without a chance to flush, so finding the banner shows that it had
  // been written out while the program ran.
  EXPECT_THAT(lf(test::read_file(out_path)), HasSubstr(console_banner(server.url())));
  EXPECT_EQ(log.find(" - ERROR - "), std::string::npos) << log;
}

}  // namespace
}  // namespace lmc
