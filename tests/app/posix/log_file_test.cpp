// The log file on disk: capped by size with numbered older files, shared by several writers,
// and, like the data directory, open to its owner only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/constants.h"
#include "app/log.h"
#include "platform/log_file.h"
#include "support/log_capture.h"
#include "support/pg_fixture.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(test::read_file(p));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

fs::path numbered(const fs::path& log, int n) { return fs::path(log.string() + "." + std::to_string(n)); }

// The log file and its older files, oldest first.
std::vector<fs::path> generations(const fs::path& log, int keep) {
  std::vector<fs::path> files;
  for (int n = keep; n >= 1; --n) {
    if (fs::exists(numbered(log, n))) files.push_back(numbered(log, n));
  }
  files.push_back(log);
  return files;
}

TEST(LogFile, RotatesBySizeKeepingTheNewestFilesAndTheLineLayout) {
  test::TempDataDir dir;
  const fs::path log = ensure_app_data_dir() / "connector.log";
  constexpr int kKeep = 3;
  constexpr std::uint64_t kCap = 2000;
  setup_logging(log, {kCap, kKeep});
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i) log_info("line {:04}", i);

  EXPECT_FALSE(fs::exists(numbered(log, kKeep + 1)));
  const auto files = generations(log, kKeep);
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kKeep + 1));
  // Oldest first, the files hold one unbroken run of the newest lines, each file within the cap.
  std::vector<std::string> all;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    EXPECT_LE(fs::file_size(f), kCap);
    EXPECT_EQ(mode_of(f), fs::perms::owner_read | fs::perms::owner_write);
    for (auto& line : lines_of(f)) all.push_back(std::move(line));
  }
  ASSERT_FALSE(all.empty());
  const std::regex layout(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - INFO - line (\d{4}))");
  int expected = kLines - static_cast<int>(all.size());
  EXPECT_GT(expected, 0) << "nothing was rotated away";
  for (const auto& line : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
    EXPECT_EQ(std::stoi(m[1]), expected++);
  }
  EXPECT_EQ(expected, kLines);
  setup_logging(log);  // back to the usual cap for whatever runs next in this program
}

TEST(LogFile, WritersOnTheSameFileLoseNoLineWhenOneOfThemRotates) {
  // Each writer has a file of its own open, as separate processes have; the rotation lock
  // and the reopening of a rotated name are what keeps their lines apart and complete.
  test::TempDataDir dir;
  const fs::path log = ensure_app_data_dir() / "connector.log";
  constexpr int kWriters = 4;
  constexpr int kLines = 2000;
  constexpr int kKeep = 1000;  // nothing is dropped, so every line can be counted
  constexpr std::uint64_t kCap = 4096;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      platform::SharedLogFile file(log, kCap, kKeep);
      for (int i = 0; i < kLines; ++i) file.append("writer " + std::to_string(w) + " line " + std::to_string(i) + "\n");
    });
  }
  for (auto& t : writers) t.join();

  std::map<std::string, int> seen;
  std::size_t files = 0;
  for (const auto& f : generations(log, kKeep)) {
    ++files;
    // A writer may land one line in a file that another has just rotated away.
    EXPECT_LE(fs::file_size(f), kCap + 64) << f;
    for (const auto& line : lines_of(f)) ++seen[line];
  }
  EXPECT_GT(files, 10u);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLines));
  for (const auto& [line, count] : seen) ASSERT_EQ(count, 1) << line;
}

TEST(LogFile, ALineLongerThanTheCapStillGetsWritten) {
  test::TempDataDir dir;
  const fs::path log = ensure_app_data_dir() / "connector.log";
  const std::string big(500, 'x');
  {
    platform::SharedLogFile file(log, 100, 2);
    file.append("small\n");
    file.append(big + "\n");
    file.append("after\n");
  }
  EXPECT_EQ(test::read_file(numbered(log, 2)), "small\n");
  EXPECT_EQ(test::read_file(numbered(log, 1)), big + "\n");
  EXPECT_EQ(test::read_file(log), "after\n");
}

// A full disk: the log fills a small file system of its own, every further line fails alike,
// and the failure is reported once a minute; with room again the log goes on.
TEST(LogFile, AFullDiskIsReportedOnceAMinuteAndTheLogGoesOnWhenThereIsRoomAgain) {
  using namespace std::chrono_literals;
  test::TempDataDir dir;
  const fs::path disk = dir.program_data() / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "a 1 MB tmpfs cannot be mounted here (" << std::strerror(errno) << "); that takes root";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path spare = disk / "spare";
  std::ofstream(spare) << std::string(256 * 1024, 's');  // room to give back later
  const fs::path log = disk / "connector.log";
  test::FailureReports reports;
  setup_logging(log, {}, reports.report());
  const std::string filler(1000, 'x');
  for (int i = 0; i < 2000 && reports.lines.empty(); ++i) log_info("{:04} {}", i, filler);
  ASSERT_EQ(reports.lines.size(), 1u) << "the disk filled up";
  EXPECT_THAT(reports.lines[0], ::testing::HasSubstr("cannot write log file: No space left on device"));

  for (int i = 0; i < 1000; ++i) log_info("{:04} {}", i, filler);
  EXPECT_EQ(reports.lines.size(), 1u);
  reports.now += 1min;
  log_info("a minute later");
  ASSERT_EQ(reports.lines.size(), 2u);
  EXPECT_THAT(reports.lines[1], ::testing::HasSubstr("(1000 more failures since the last report)"));

  fs::remove(spare);
  log_info("room again");
  EXPECT_THAT(test::read_file(log), ::testing::EndsWith(" - INFO - room again\n"));
  EXPECT_EQ(reports.lines.size(), 2u);
  setup_logging(ensure_app_data_dir() / "connector.log");  // lets go of the small disk
}

TEST(OwnerOnlyState, DataDirectoryAndLogAreTheOwnersAlone) {
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  {
    test::TempDataDir dir;
    // Parents that do not exist yet are made too.
    test::ScopedEnv program_data("PROGRAMDATA", (dir.program_data() / "a" / "b").string());
    const auto created = ensure_app_data_dir();
    EXPECT_EQ(created, dir.program_data() / "a" / "b" / "Lanternmoor");
    EXPECT_EQ(mode_of(created), fs::perms::owner_all);
    setup_logging(created / "connector.log");
    log_info("owner only");
    EXPECT_EQ(mode_of(created / "connector.log"), owner_rw);
  }
  {
    // A directory the administrator made is left as it is; a log left readable by an older
    // start is narrowed.
    test::TempDataDir dir;
    fs::create_directories(dir.data_dir());
    fs::permissions(dir.data_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::ofstream(dir.data_dir() / "connector.log") << "old line\n";
    fs::permissions(dir.data_dir() / "connector.log", owner_rw | fs::perms::others_read);
    ensure_app_data_dir();
    EXPECT_EQ(mode_of(dir.data_dir()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    setup_logging(dir.data_dir() / "connector.log");
    log_info("appended");
    EXPECT_EQ(mode_of(dir.data_dir() / "connector.log"), owner_rw);
    EXPECT_THAT(test::read_file(dir.data_dir() / "connector.log"), ::testing::StartsWith("old line\n"));
  }
}

}  // namespace
}  // namespace lmc
