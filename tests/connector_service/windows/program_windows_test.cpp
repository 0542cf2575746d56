// The connector program on Windows as an administrator uses it: --configure at the prompt,
// --status and the autostart value in the user's Run key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/child_process.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr const char* kValueName = "LanternmoorConnector";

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
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// Leaves the user's Run key as it found it.
class RunKeyGuard {
 public:
  RunKeyGuard() : had_(platform::autostart_value_exists(kValueName)) {}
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
  EXPECT_THAT(lf(r.out), EndsWith("Configuration: \xE2\x9C\x97 Not configured\nAuto-start: \xE2\x9C\x97 Disabled\n"));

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
  EXPECT_THAT(lf(r.out), EndsWith("Configuration: \xE2\x9C\x93 Configured\nAuto-start: \xE2\x9C\x93 Enabled\n"));

  r = run_program(data, {"--disable-autostart"});
  EXPECT_THAT(lf(r.out), EndsWith("Auto-start disabled successfully\n"));
  EXPECT_FALSE(platform::autostart_value_exists(kValueName));
}

}  // namespace
}  // namespace lmc
