/*
 * Exercises the start-up check, which decides whether the program may go on and whether it has a
 * tray. check_facilities writes its findings to the given stream and returns false only for a
 * missing required library in these tests; a missing toolkit or display costs just the tray and
 * still returns true. The tray result is left in TRAY_AVAILABLE and the toolkit in
 * gui::loaded_toolkit(), both shared by the whole process, so each test calls the check before
 * reading them. The display tests also change the process environment, which ScopedEnv puts back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "connector_service/startup.h"
#include "support/environment.h"

namespace lmc {
namespace {

bool present() { return true; }
bool missing() { return false; }

TEST(StartUpChecks, AMissingRequiredLibraryIsNamedInOneLineAndStopsTheStart) {
  // Two of the three are missing, so that the test can tell stopping at the first from listing
  // them all.
  const RequiredLibrary libs[] = {
      {"the first library", "install first", &present},
      {"the WebSocket client", "install the WebSocket package", &missing},
      {"the ODBC layer", "install the ODBC package", &missing},
  };
  std::ostringstream out;
  EXPECT_FALSE(check_facilities(out, libs));
  EXPECT_FALSE(TRAY_AVAILABLE);
  // The tray note, then the first missing library with its remedy, and nothing about the next.
  const std::string text = out.str();
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // Skips the tray note; what remains is the line about the required library.
  const auto second = text.substr(text.find('\n') + 1);
  EXPECT_NE(second.find("the WebSocket client"), std::string::npos) << second;
  EXPECT_NE(second.find("install the WebSocket package"), std::string::npos) << second;
  EXPECT_EQ(text.find("ODBC"), std::string::npos);
}

TEST(StartUpChecks, TheLinkedInLibrariesAlwaysPass) {
  std::ostringstream out;
  // Called without a list, it checks the libraries the program is linked with. A tray warning may
  // still be printed, so only "Error" is ruled out.
  EXPECT_TRUE(check_facilities(out));
  EXPECT_EQ(out.str().find("Error"), std::string::npos);
}

}  // namespace
}  // namespace lmc

namespace lmc {
namespace {

// Sets a variable for one scope, or removes it when the value is nullptr, and restores the earlier
// state at the end, including that it was not set. Only the pointer to the name is kept, so the
// name must outlive the object; the callers pass literals.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    old_ = test::get_env(name);
    test::set_env(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  ~ScopedEnv() { test::set_env(name_, old_); }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StartUpChecks, AMissingToolkitModuleIsNamedWithHowToInstallIt) {
  std::ostringstream out;
  // The path does not exist, so loading the toolkit fails while the required libraries pass.
  EXPECT_TRUE(check_facilities(out, required_libraries(), "/nonexistent/libLanternmoorGui.so"));
  EXPECT_FALSE(TRAY_AVAILABLE);
  EXPECT_EQ(gui::loaded_toolkit(), nullptr);
  EXPECT_NE(out.str().find("/nonexistent/libLanternmoorGui.so"), std::string::npos) << out.str();
#ifdef _WIN32
  EXPECT_NE(out.str().find("To install them: reinstall the connector, so that LanternmoorGui.dll is beside the program"),
            std::string::npos)
      << out.str();
#else
  EXPECT_NE(out.str().find("To install them: apt-get install libqt6widgets6"), std::string::npos) << out.str();
#endif
}

#ifdef LMC_GUI_MODULE
TEST(StartUpChecks, TheToolkitModuleGivesTheTrayOnlyWhereADisplayIsReachable) {
  {
    // The platform override is removed as well, since a value such as "offscreen" would make a
    // display unnecessary.
    ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    std::ostringstream out;
    EXPECT_TRUE(check_facilities(out, required_libraries(), LMC_GUI_MODULE));
    EXPECT_FALSE(TRAY_AVAILABLE);
    // The whole output is compared, so the note must be the only line and carry the same reason as
    // gui_unavailable_reason().
    EXPECT_EQ(out.str(),
              "Warning: the tray-icon and image-drawing facilities are not available (no display (DISPLAY is not "
              "set)). Tray mode disabled.\n");
    EXPECT_EQ(gui_unavailable_reason(), "no display (DISPLAY is not set)");
  }
  {
    ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    ScopedEnv display("DISPLAY", ":65000");  // nothing serves it
    std::ostringstream out;
    EXPECT_TRUE(check_facilities(out, required_libraries(), LMC_GUI_MODULE));
    EXPECT_FALSE(TRAY_AVAILABLE);
    EXPECT_NE(out.str().find("cannot open the display :65000"), std::string::npos) << out.str();
  }
  {
    // Qt's offscreen platform draws in memory, so the tray becomes available whatever DISPLAY
    // holds. This also shows that an earlier refusal is not remembered.
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    std::ostringstream out;
    EXPECT_TRUE(check_facilities(out, required_libraries(), LMC_GUI_MODULE));
    EXPECT_TRUE(TRAY_AVAILABLE);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(gui::loaded_toolkit(), nullptr);
  }
}
#endif

}  // namespace
}  // namespace lmc
