/*
 * Checks the process id file and the status record byte for byte, along with what happens when
 * neither can be written. The writers take no path, so each test creates its TempDataDir before it
 * calls them and then reads the results from that directory. Every check looks at the files
 * themselves, since the calls report nothing back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "local_state/status_files.h"
#include "platform/process.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using test::read_file;

TEST(StatusFiles, PidFileIsTheBareDecimalId) {
  test::TempDataDir dir;  // the data directory itself does not exist yet
  write_pid_file();
  EXPECT_EQ(status_paths().pid_file, dir.data_dir() / "connector.pid");
  EXPECT_EQ(read_file(dir.data_dir() / "connector.pid"), std::to_string(platform::current_pid()));
}

TEST(StatusFiles, StatusRecordIsOneAsciiLineInFixedOrder) {
  test::TempDataDir dir;
  write_status_file("connected");
  const std::string text = read_file(dir.data_dir() / "connector.status");
  // regex_match must cover the whole text, so even a trailing newline fails. The fraction of a
  // second is either absent or exactly six digits.
  const std::regex layout("\\{\"status\": \"connected\", \"pid\": " + std::to_string(platform::current_pid()) +
                          ", \"timestamp\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\", "
                          "\"version\": \"3\\.3\\.0\"\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;

  write_status_file("stopped");  // each write replaces the whole record
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(read_file(dir.data_dir() / "connector.status").rfind("{\"status\": \"stopped\", ", 0), 0u);
  // Any name but the record itself, such as a temporary from the replacing write, fails here.
  for (const auto& entry : fs::directory_iterator(dir.data_dir())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "connector.status") << "left behind: " << name;
  }
}

// An exception that escaped either writer would fail the test by itself; the last check shows that
// the blocking file was neither replaced nor overwritten.
TEST(StatusFiles, FailuresAreSwallowed) {
  test::TempDataDir dir;
  // A file where the data directory should be: neither writer can create its file.
  { std::ofstream(dir.data_dir()) << "not a folder"; }
  write_pid_file();
  write_status_file("connecting");
  EXPECT_EQ(read_file(dir.data_dir()), "not a folder");
}

}  // namespace
}  // namespace lmc
