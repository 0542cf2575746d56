#pragma once
// The configuration window as the program opens it, with real files in a temporary data
// directory and message boxes that only record what they would show, so that each test reads
// the title and text of every box and no click waits for a user. What the test sees and does
// goes through the toolkit's probe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/constants.h"
#include "front_ends/config_window/connector_config_app.h"
#include "front_ends/view_probe/view_probe.h"
#include "platform/process.h"
#include "support/environment.h"
#include "support/temp_data_dir.h"

namespace lmc::test {

inline const std::string kNotRunning = "Connector: \u23F9\uFE0F Not Running";
inline const std::string kNotConfigured = "Configuration: \u274C Not configured";
inline const std::string kConfigured = "Configuration: \u2705 Configured";
inline const std::string kBullet = "\u2022";
inline const std::string kServiceNotInstalled = "Windows service: \u2796 Not installed";

inline std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Box {
  gui::BoxKind kind;
  std::string title;
  std::string text;
  bool operator==(const Box&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << (b.kind == gui::BoxKind::error ? "error" : "information") << " \"" << b.title << "\": \"" << b.text
            << "\"";
}

class RecordedBoxes final : public gui::MessageBoxes {
 public:
  void show(gui::BoxKind kind, const std::string& title, const std::string& text) override {
    shown.push_back({kind, title, text});
  }
  std::vector<Box> shown;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class ConfigWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!windows_can_be_shown(why)) GTEST_SKIP() << "no window can be shown here: " << why;
#ifndef _WIN32
    std::filesystem::create_directories(config_home());
    set_env("XDG_CONFIG_HOME", config_home().string());
#endif
    std::filesystem::create_directories(programs());
    settings_.program_file = programs() / platform::executable_file_name("LanternmoorConfig");
    settings_.launch_pause = std::chrono::milliseconds(10);
    // Stands in for the service manager: POSIX has none, and Windows has one for the whole
    // machine, where another test program may install the connector's service meanwhile.
    settings_.service_lookup = [this] { return service_; };
  }

  std::filesystem::path config_home() const { return dir_.program_data() / "xdg"; }
  std::filesystem::path programs() const { return dir_.program_data() / "programs"; }
  std::filesystem::path data_dir() const { return dir_.data_dir(); }
  std::filesystem::path program(const std::string& base) const {
    return programs() / platform::executable_file_name(base);
  }

  // The window as the program opens it, with the actions wired, shown.
  void open() {
    probe_.reset();
    app_.reset();
    view_ = probed_toolkit().make_config_window(config_window_title());
    app_ = std::make_unique<ConnectorConfigApp>(*view_, boxes_, settings_);
    probe_ = probe(*view_);
    probe_->show();
  }
  ViewProbe& window() { return *probe_; }
  void click(const char* name) { probe_->click(name); }
  void type(const char* name, const std::string& text) { probe_->type(name, text); }
  std::string label(const char* name) { return probe_->text(name); }
  std::optional<Box> last_box() const {
    if (boxes_.shown.empty()) return std::nullopt;
    return boxes_.shown.back();
  }

  TempDataDir dir_;
  // What the window is told of the connector's service: not installed unless a test says so.
  std::optional<ServiceLookup> service_ = ServiceLookup{};
  ConfigWindowSettings settings_;
  RecordedBoxes boxes_;
  std::unique_ptr<gui::ConfigWindowView> view_;
  std::unique_ptr<ConnectorConfigApp> app_;
  std::unique_ptr<ViewProbe> probe_;
};

}  // namespace lmc::test
