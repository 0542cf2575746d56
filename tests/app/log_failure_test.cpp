// A log file that cannot be rotated: every line still reaches the file, and the failure is
// reported at most once a minute.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/constants.h"
#include "app/log.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::size_t line_count(const fs::path& p) {
  std::istringstream in(test::read_file(p));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(LogFailure, ARefusedRotationIsReportedOnceAMinuteAndNoLineIsLost) {
  test::TempDataDir dir;
  // The file sink (setup_logging's first) goes before the folder: on Windows a file left open
  // keeps its folder from being removed.
  struct FileSinkEnds {
    ~FileSinkEnds() { logger().sinks().erase(logger().sinks().begin()); }
  } file_sink_ends;
  const fs::path log = ensure_app_data_dir() / "connector.log";
  const fs::path older = log.string() + ".1";
  // A folder, not empty, where the older file should go: the rename onto it is refused.
  fs::create_directories(older);
  std::ofstream(older / "kept") << "x";
  test::FailureReports reports;
  // Each line is 37 bytes: five fit under the cap, each one after them would rotate.
  setup_logging(log, {200, 1}, reports.report());
  for (int i = 0; i < 50; ++i) log_info("line {:02}", i);
  ASSERT_EQ(reports.lines.size(), 1u);
  EXPECT_THAT(reports.lines[0], HasSubstr(" - ERROR - The log file failed: "));
  EXPECT_THAT(reports.lines[0], HasSubstr("cannot rotate log file"));
  EXPECT_EQ(line_count(log), 50u) << "every line is in the file";

  reports.now += 59s;
  log_info("a minute not yet over");
  EXPECT_EQ(reports.lines.size(), 1u);
  reports.now += 1s;
  log_info("a minute later");
  ASSERT_EQ(reports.lines.size(), 2u);
  EXPECT_THAT(reports.lines[1], HasSubstr("(45 more failures since the last report)"));

  // The way clear again, the next line rotates and nothing more is reported.
  fs::remove_all(older);
  log_info("rotated at last");
  EXPECT_EQ(line_count(older), 52u);
  EXPECT_EQ(line_count(log), 1u);
  EXPECT_THAT(test::read_file(log), HasSubstr(" - INFO - rotated at last"));
  EXPECT_EQ(reports.lines.size(), 2u);
}

}  // namespace
}  // namespace lmc
