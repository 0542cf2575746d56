// What --status and --check say of the connector's Windows service, for each answer the
// service manager can give. The answers are built here so that every system runs these; the
// lines against the real manager are tested under Wine (tests/service).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connector_service/self_check.h"
#include "connector_service/status_command.h"

namespace lmc {
namespace {

using platform::ServiceStartType;
using platform::ServiceState;
using ::testing::HasSubstr;

const std::string kOk = "\xE2\x9C\x93 ";
const std::string kFail = "\xE2\x9C\x97 ";

ServiceLookup installed(ServiceState state, ServiceStartType start, std::uint32_t exit_code = 0) {
  platform::ServiceInfo info;
  info.state = state;
  info.start_type = start;
  info.exit_code = exit_code;
  return {info, ""};
}
const ServiceLookup kNotInstalled{};
const ServiceLookup kRefused{std::nullopt, "cannot open the service control manager: Access is denied. (5)"};

TEST(WindowsServiceStatusLine, NamesStateAndStartTypeWithTheMarkOfRunning) {
  struct Case {
    ServiceLookup lookup;
    std::string line;
  };
  const Case cases[] = {
      {installed(ServiceState::running, ServiceStartType::automatic_delayed),
       "Windows service: " + kOk + "Running (automatic, delayed start)"},
      {installed(ServiceState::running, ServiceStartType::manual),
       "Windows service: " + kOk + "Running (manual start)"},
      {installed(ServiceState::stopped, ServiceStartType::manual),
       "Windows service: " + kFail + "Stopped (manual start)"},
      {installed(ServiceState::start_pending, ServiceStartType::automatic),
       "Windows service: " + kFail + "Starting (automatic start)"},
      {installed(ServiceState::stop_pending, ServiceStartType::automatic_delayed),
       "Windows service: " + kFail + "Stopping (automatic, delayed start)"},
      {installed(ServiceState::stopped, ServiceStartType::disabled),
       "Windows service: " + kFail + "Stopped (disabled)"},
      {kNotInstalled, "Windows service: " + kFail + "Not installed"},
      {kRefused, "Windows service: " + kFail +
                     "Cannot be queried (cannot open the service control manager: Access is denied. (5))"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_service_line(c.lookup), c.line);
}

TEST(WindowsServiceCheckStep, PassesWhenRunningOrAbsentAndSaysHowToStartAStoppedOne) {
  const std::filesystem::path log = std::filesystem::path("C:\\ProgramData") / "Lanternmoor" / "connector.log";
  struct Case {
    const char* name;
    ServiceLookup lookup;
    bool passed;
    std::string text;
    std::vector<std::string> advice;  // each in the advice; none: no advice
  };
  const Case cases[] = {
      {"running", installed(ServiceState::running, ServiceStartType::automatic_delayed), true,
       "Windows service LanternmoorConnector is running (automatic, delayed start)", {}},
      {"not installed", kNotInstalled, true,
       "Windows service LanternmoorConnector is not installed: the connector runs only while a user has started it",
       {"MSI", "--install-service"}},
      {"stopped", installed(ServiceState::stopped, ServiceStartType::manual), false,
       "Windows service LanternmoorConnector is stopped (manual start)",
       {"net start LanternmoorConnector", log.string(), "Application event log"}},
      {"stopped after a failed run", installed(ServiceState::stopped, ServiceStartType::automatic, 1067), false,
       "Windows service LanternmoorConnector is stopped (automatic start); its last run ended with code 1067",
       {"net start LanternmoorConnector", log.string()}},
      {"still starting", installed(ServiceState::start_pending, ServiceStartType::automatic_delayed), false,
       "Windows service LanternmoorConnector is starting (automatic, delayed start)", {"again", log.string()}},
      {"disabled", installed(ServiceState::stopped, ServiceStartType::disabled), false,
       "Windows service LanternmoorConnector is stopped (disabled)", {"start= delayed-auto", "net start"}},
      // Disabled while running: it runs now, but not after the next restart.
      {"disabled, running", installed(ServiceState::running, ServiceStartType::disabled), false,
       "Windows service LanternmoorConnector is running (disabled)", {"start= delayed-auto"}},
      {"manager refused", kRefused, false,
       "Windows service LanternmoorConnector cannot be queried: " + kRefused.error, {"sc query LanternmoorConnector"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto step = windows_service_step(c.lookup, log);
    EXPECT_EQ(step.passed, c.passed);
    EXPECT_EQ(step.text, c.text);
    if (c.advice.empty()) {
      EXPECT_EQ(step.advice, "");
    }
    for (const auto& part : c.advice) EXPECT_THAT(step.advice, HasSubstr(part));
  }
}

}  // namespace
}  // namespace lmc
