#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "connector_service/startup.h"

namespace lmc {
namespace {

bool present() { return true; }
bool missing() { return false; }

TEST(StartUpChecks, AMissingRequiredLibraryIsNamedInOneLineAndStopsTheStart) {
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
  const auto second = text.substr(text.find('\n') + 1);
  EXPECT_NE(second.find("the WebSocket client"), std::string::npos) << second;
  EXPECT_NE(second.find("install the WebSocket package"), std::string::npos) << second;
  EXPECT_EQ(text.find("ODBC"), std::string::npos);
}

TEST(StartUpChecks, TheLinkedInLibrariesAlwaysPass) {
  std::ostringstream out;
  EXPECT_TRUE(check_facilities(out));
  EXPECT_EQ(out.str().find("Error"), std::string::npos);
}

}  // namespace
}  // namespace lmc
