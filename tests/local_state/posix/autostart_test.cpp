/*
 * Turns auto-start on and off through desktop entry files in a temporary home folder, checking the
 * entry's text, the returned result and the log. The fixture redirects HOME and XDG_CONFIG_HOME,
 * which belong to the whole process, and puts the previous values back afterwards. Each test picks
 * a configuration folder through these variables, calls set_autostart, and looks for the entry
 * where it should have landed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <optional>
#include <string>

#include "local_state/autostart.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;

// Points HOME and XDG_CONFIG_HOME into a fresh temporary folder for one test.
class UserHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // An empty optional records that the variable was unset, which is not the same as set to an
      // empty string, so TearDown can restore either state.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    point_home();
  }
  void point_home() {
    home_ = dir_.program_data() / "home";
    // The .config folder has to be there beforehand: enabling creates the autostart folder inside
    // it but not the configuration folder itself.
    fs::create_directories(home_ / ".config");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Without this, later tests in the same process would keep pointing at a removed temporary
  // folder.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  static fs::path entry_in(const fs::path& config_home) { return config_home / "autostart" / "LanternmoorConnector.desktop"; }
  static std::string exec_line(const fs::path& entry) {
    std::ifstream in(entry);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    }
    // A missing file and a file without an Exec line both end here, so a comparison fails with a
    // readable value.
    return "(none)";
  }

  test::TempDataDir dir_;
  fs::path home_;
  test::LogCapture log_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(UserHome, EnableQuotesThePathThenDisableRemovesTheEntry) {
  const std::string exe = "/opt/Lantern Tools/LanternmoorConnector";
  ASSERT_TRUE(set_autostart(true, exe));
  const auto entry = entry_in(home_ / ".config");  // the autostart folder is created inside it
  EXPECT_EQ(exec_line(entry), "\"/opt/Lantern Tools/LanternmoorConnector\" --tray");
  EXPECT_TRUE(test::read_file(entry).rfind("[Desktop Entry]\n", 0) == 0);
  EXPECT_TRUE(is_autostart_enabled());

  ASSERT_TRUE(set_autostart(true, "/usr/local/bin/other"));  // an existing entry is overwritten
  EXPECT_EQ(exec_line(entry), "\"/usr/local/bin/other\" --tray");

  ASSERT_TRUE(set_autostart(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(is_autostart_enabled());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"INFO - Auto-start enabled: " + exe,
                                                     "INFO - Auto-start enabled: /usr/local/bin/other",
                                                     "INFO - Auto-start disabled"}));

  log_.clear();
  EXPECT_TRUE(set_autostart(false)) << "nothing to remove is success";
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UserHome, DefaultPathIsTheRunningProgram) {
  // No path and an empty path must both mean the running program. The second call overwrites the
  // entry of the first.
  ASSERT_TRUE(set_autostart(true));
  ASSERT_TRUE(set_autostart(true, std::string()));
  const auto exe = platform::current_executable_path().string();
  EXPECT_EQ(exec_line(entry_in(home_ / ".config")), "\"" + exe + "\" --tray");
  EXPECT_TRUE(log_.contains("INFO - Auto-start enabled: " + exe));
}

// Only the presence of the file counts. Its Exec line names another program and is still reported
// as enabled.
TEST_F(UserHome, AnyEntryOfThatNameCountsAsEnabled) {
  fs::create_directories(home_ / ".config" / "autostart");
  std::ofstream(entry_in(home_ / ".config")) << "[Desktop Entry]\nExec=/usr/bin/someone-else\n";
  EXPECT_TRUE(is_autostart_enabled());
}

TEST_F(UserHome, XdgConfigHomeWinsWhenAbsolute) {
  const auto xdg = dir_.program_data() / "xdg";
  fs::create_directories(xdg);
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  ASSERT_TRUE(set_autostart(true, "/bin/x"));
  EXPECT_TRUE(fs::exists(entry_in(xdg)));
  EXPECT_FALSE(fs::exists(home_ / ".config" / "autostart"));

  ::setenv("XDG_CONFIG_HOME", "relative/xdg", 1);  // not a valid base folder: HOME decides
  // The entry written under xdg a moment ago still exists, so false here shows that the relative
  // value is ignored and HOME/.config, still without an entry, is looked at.
  EXPECT_FALSE(is_autostart_enabled());
  ASSERT_TRUE(set_autostart(true, "/bin/x"));
  EXPECT_TRUE(fs::exists(entry_in(home_ / ".config")));
}

// Disabling succeeds quietly when just the entry is absent, but a missing configuration folder is
// an error in both directions. The path with a line break is refused because it would add a second
// Exec line to the entry.
TEST_F(UserHome, UnusableStoreIsLoggedAndFalse) {
  struct Case {
    const char* desc;
    std::function<void()> arrange;
    bool enabled;
    std::string path;
  };
  const auto missing = dir_.program_data() / "missing";
  const std::vector<Case> cases = {
      {"config home missing, enable", [&] { ::setenv("XDG_CONFIG_HOME", missing.c_str(), 1); }, true, "/bin/x"},
      {"config home missing, disable", [&] { ::setenv("XDG_CONFIG_HOME", missing.c_str(), 1); }, false, ""},
      {"no HOME at all", [] { ::unsetenv("HOME"); }, true, "/bin/x"},
      {"autostart is a file", [&] { std::ofstream(home_ / ".config" / "autostart") << "x"; }, true, "/bin/x"},
      {"line break in the path", [] {}, true, "/bin/x\nExec=/bin/evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    // Undoes the variables changed by the case before, and the next line removes the plain file
    // one case puts in place of the autostart folder. Both must run before arrange.
    point_home();
    fs::remove_all(home_ / ".config" / "autostart");
    c.arrange();
    log_.clear();
    EXPECT_FALSE(set_autostart(c.enabled, c.path));
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR - Failed to set auto-start: ", 0), 0u) << lines[0];
    EXPECT_FALSE(is_autostart_enabled());
    EXPECT_FALSE(fs::exists(missing)) << "the store is opened, never created";
  }
}

}  // namespace
}  // namespace lmc
