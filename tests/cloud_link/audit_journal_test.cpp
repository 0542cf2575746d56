// The audit journal's file: rotation at its cap with the log's numbering, owner-only access, and
// a journal that cannot be written reported once, never thrown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/json.h"
#include "cloud_link/audit_journal.h"
#include "support/background_run.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;

RequestRecord record(int n) {
  RequestRecord r;
  r.received = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'799'074'923'456LL + n));
  r.id = std::to_string(n);
  r.action = "execute_query";
  r.server = "db01";
  r.database = "sales";
  r.login = "windows";
  r.duration = std::chrono::microseconds(1500);
  r.rows = n;
  r.reply_bytes = 100;
  r.success = true;
  return r;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AuditJournal, LineCarriesTheRecordInUtcWithMilliseconds) {
  RequestRecord r = record(0);
  r.success = false;
  r.error = "Login failed";
  r.transaction_id = "";  // an action without one leaves the member out
  const Json line = Json::parse(audit_line(r));
  EXPECT_EQ(line["time"], "2027-01-04T15:02:03.456Z");
  EXPECT_EQ(line["duration_ms"], 1.5);
  EXPECT_EQ(line["success"], false);
  EXPECT_EQ(line["error"], "Login failed");
  EXPECT_FALSE(line.contains("transaction_id"));
  EXPECT_FALSE(line.contains("query"));
}

TEST(AuditJournal, RotatesAtItsCapKeepingTheNewestFilesOwnerOnly) {
  const fs::path dir = test::make_temp_folder("lmc-journal");
  const fs::path file = dir / "audit.log";
  const std::size_t line_bytes = audit_line(record(10)).size() + 1;
  {
    AuditJournal journal(file, LogRotation{line_bytes * 3, 2});
    // One at a time, so each append meets the cap as a request would.
    for (int n = 10; n < 30; ++n) {
      journal.add(record(n));
      journal.flush();
    }
  }
  EXPECT_TRUE(fs::exists(dir / "audit.log.1"));
  EXPECT_TRUE(fs::exists(dir / "audit.log.2"));
  EXPECT_FALSE(fs::exists(dir / "audit.log.3"));
  // The newest lines are in audit.log, the ones before them in .1, then .2.
  std::vector<std::string> kept;
  for (const char* name : {"audit.log.2", "audit.log.1", "audit.log"}) {
    EXPECT_LE(fs::file_size(dir / name), line_bytes * 3) << name;
    for (const std::string& line : lines_of(dir / name)) kept.push_back(Json::parse(line)["id"].get<std::string>());
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), "29");
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(std::stoi(kept[i]), std::stoi(kept[i - 1]) + 1);
#ifndef _WIN32
  // Wine keeps no security descriptors on the host's files: POSIX alone shows the mode.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  fs::remove_all(dir);
}

TEST(AuditJournal, AFileThatCannotBeWrittenIsReportedOnceAndTheAddsGoOn) {
  const fs::path dir = test::make_temp_folder("lmc-journal");
  // A folder where the file should be: every open fails.
  fs::create_directories(dir / "audit.log");
  test::LogCapture log;
  {
    AuditJournal journal(dir / "audit.log", LogRotation{});
    for (int n = 0; n < 5; ++n) {
      journal.add(record(n));
      journal.flush();
    }
  }
  std::size_t reports = 0;
  for (const std::string& line : log.lines()) {
    if (line.rfind("ERROR - The audit journal failed: ", 0) == 0) ++reports;
  }
  EXPECT_EQ(reports, 1u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lmc
