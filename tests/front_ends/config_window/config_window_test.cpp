// The configuration window on Qt's offscreen platform: its layout, and every action through
// the real widgets, with real files in a temporary data directory, the real autostart entry in
// a temporary configuration folder, and real servers for the connection test. Message boxes go
// through the window's seam, so each test reads the title and text of every box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/constants.h"
#include "front_ends/config_window/connector_config_app.h"
#include "front_ends/qt/qt_toolkit.h"
#include "local_state/config_manager.h"
#include "local_state/instance_status.h"
#include "local_state/status_files.h"
#include "support/posix/background_process.h"
#include "support/saved_configuration.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::BoxKind;

const std::string kNotRunning = "Connector: \u23F9\uFE0F Not Running";
const std::string kNotConfigured = "Configuration: \u274C Not configured";
const std::string kConfigured = "Configuration: \u2705 Configured";
const QString kBullet = QString(QChar(0x2022));

struct Box {
  BoxKind kind;
  std::string title;
  std::string text;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << (b.kind == BoxKind::error ? "error" : "information") << " \"" << b.title << "\": \"" << b.text << "\"";
}

class RecordedBoxes final : public gui::MessageBoxes {
 public:
  void show(BoxKind kind, const std::string& title, const std::string& text) override {
    shown.push_back({kind, title, text});
  }
  std::vector<Box> shown;
};

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class ConfigWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fs::create_directories(config_home());
    ::setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
    fs::create_directories(programs());
    settings_.program_file = programs() / "LanternmoorConfig";
    settings_.launch_pause = 10ms;
  }

  fs::path config_home() const { return dir_.program_data() / "xdg"; }
  fs::path programs() const { return dir_.program_data() / "programs"; }
  fs::path data_dir() const { return dir_.data_dir(); }

  // The window as the program opens it, with the actions wired.
  void open() {
    view_ = gui::qt::toolkit().make_config_window(config_window_title());
    app_ = std::make_unique<ConnectorConfigApp>(*view_, boxes_, settings_);
    window()->show();
    QCoreApplication::processEvents();
  }
  QWidget* window() { return gui::qt::native_window(*view_); }
  template <typename W>
  W* find(const char* name) {
    auto* w = window()->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  std::string label(const char* name) { return find<QLabel>(name)->text().toStdString(); }
  // Near the left edge, where a tick box has its box whatever the width the layout gives it.
  void click(const char* name) {
    auto* button = find<QAbstractButton>(name);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    QCoreApplication::processEvents();
  }
  void type(const char* name, const std::string& text) {
    auto* field = find<QLineEdit>(name);
    field->clear();
    field->setText(QString::fromStdString(text));
  }
  std::optional<Box> last_box() const {
    if (boxes_.shown.empty()) return std::nullopt;
    return boxes_.shown.back();
  }

  test::TempDataDir dir_;
  ConfigWindowSettings settings_;
  RecordedBoxes boxes_;
  std::unique_ptr<gui::ConfigWindowView> view_;
  std::unique_ptr<ConnectorConfigApp> app_;
};

// ---- Layout and first start -----------------------------------------------------------------

TEST_F(ConfigWindow, FirstStartShowsTheLayoutInOrderWithItsTextsAndSizes) {
  open();
  EXPECT_EQ(window()->windowTitle(), "Lanternmoor Connector v3.3.0");
  EXPECT_EQ(window()->size(), QSize(500, 620));
  EXPECT_EQ(window()->minimumSize(), QSize(500, 500));
  EXPECT_EQ(window()->maximumWidth(), 500) << "the width cannot change";
  EXPECT_GT(window()->maximumHeight(), 620) << "the height can";

  // Every text of the window, top to bottom; widgets on one row are left to right.
  const std::vector<QString> order = {
      "\U0001F50C Lanternmoor Connector",
      "Connect your on-premises databases to Lanternmoor",
      "Status",
      QString::fromStdString(kNotRunning),
      QString::fromStdString(kNotConfigured),
      "Configuration",
      "Connector Token:",
      "Show token",
      "Server URL:",
      "\U0001F4BE Save Configuration",
      "\U0001F50D Test Connection",
      "Startup Options",
      "Start automatically when Windows starts",
      "The connector will run in the system tray and connect automatically.",
      "Connector Control",
      "\u25B6\uFE0F Launch Connector",
      "\U0001F504 Refresh",
      "Launch the connector to run in the system tray.",
      "Get your Connector Token from Lanternmoor:\nAdmin Panel \u2192 Organization \u2192 Connector Token",
  };
  std::vector<std::pair<QPoint, QString>> seen;
  for (QWidget* w : window()->findChildren<QWidget*>()) {
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    else if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
    if (!text.isEmpty()) seen.emplace_back(w->mapTo(window(), QPoint(0, 0)), text);
  }
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
    return a.first.y() != b.first.y() ? a.first.y() < b.first.y() : a.first.x() < b.first.x();
  });
  std::vector<QString> texts;
  for (const auto& [at, text] : seen) texts.push_back(text);
  EXPECT_EQ(texts, order);

  // The refresh button sits at the right, the test button right of the save button.
  EXPECT_GT(find<QPushButton>("refresh_btn")->x(), find<QPushButton>("launch_btn")->x() + 150);
  EXPECT_GE(find<QPushButton>("test_btn")->x() - (find<QPushButton>("save_btn")->x() + find<QPushButton>("save_btn")->width()), 10);

  // First start: empty, masked token; the default server URL.
  auto* token = find<QLineEdit>("token_entry");
  EXPECT_TRUE(token->text().isEmpty());
  EXPECT_EQ(token->echoMode(), QLineEdit::Password);
  EXPECT_EQ(find<QLineEdit>("server_entry")->text().toStdString(), default_server_url());
  EXPECT_FALSE(find<QCheckBox>("show_token")->isChecked());
  EXPECT_FALSE(find<QCheckBox>("autostart_cb")->isChecked());

  // The two text styles: 14-point bold title, 10-point status lines.
  EXPECT_EQ(find<QLabel>("title_label")->font().pointSize(), 14);
  EXPECT_TRUE(find<QLabel>("title_label")->font().bold());
  EXPECT_EQ(find<QLabel>("status_label")->font().pointSize(), 10);
  EXPECT_FALSE(find<QLabel>("status_label")->font().bold());
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(ConfigWindow, TheWindowIconComesFromConnectorIcoInTheWorkingDirectory) {
  const auto previous = fs::current_path();
  fs::current_path(dir_.program_data());
  open();
  EXPECT_TRUE(window()->windowIcon().isNull()) << "no file: the default icon, nothing reported";
  EXPECT_TRUE(boxes_.shown.empty());
  fs::copy_file(fs::path(LMC_SOURCE_DIR) / "resources" / "connector.ico", "connector.ico");
  open();
  EXPECT_FALSE(window()->windowIcon().isNull());
  fs::current_path(previous);
}

TEST_F(ConfigWindow, AStoredConfigurationFillsTheFieldsAndTheTokenShowsOnlyWhenAsked) {
  test::save_configuration("ws://stored.example/ws/connector", "stored-token");
  open();
  auto* token = find<QLineEdit>("token_entry");
  EXPECT_EQ(token->text(), "stored-token");
  EXPECT_EQ(token->displayText(), kBullet.repeated(12)) << "every character as a bullet";
  EXPECT_EQ(find<QLineEdit>("server_entry")->text(), "ws://stored.example/ws/connector");
  EXPECT_EQ(label("config_status_label"), kConfigured);

  click("show_token");
  EXPECT_EQ(token->displayText(), "stored-token");
  click("show_token");
  EXPECT_EQ(token->displayText(), kBullet.repeated(12));
}

// ---- Save ---------------------------------------------------------------------------------------

TEST_F(ConfigWindow, SaveStoresTrimmedFieldsAsExactlyThreeMembers) {
  struct Case {
    const char* name;
    std::string token, server;
    std::optional<Box> box;
    std::string stored_token, stored_server;  // empty: nothing stored
  };
  const Box saved{BoxKind::information, "Success", "Configuration saved successfully!"};
  const Case cases[] = {
      {"trimmed", "  tok-1 \t", "  ws://saved.example/ws  ", saved, "tok-1", "ws://saved.example/ws"},
      {"empty server: the default", "tok-2", "   ", saved, "tok-2", default_server_url()},
      {"blank token", "   ", "ws://x/ws", Box{BoxKind::error, "Error", "Connector Token is required."}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(config_file(), ec);
    boxes_.shown.clear();
    open();
    type("token_entry", c.token);
    type("server_entry", c.server);
    click("save_btn");
    EXPECT_EQ(last_box(), c.box);
    if (c.stored_server.empty()) {
      EXPECT_FALSE(fs::exists(config_file()));
      continue;
    }
    ConfigManager stored;
    EXPECT_EQ(stored.get("connector_token"), c.stored_token);
    EXPECT_EQ(stored.get("server_url"), c.stored_server);
    const auto file = Json::parse(test::read_file(config_file()));
    std::vector<std::string> members;
    for (const auto& [key, value] : file.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"server_url", "configured_at", "connector_token_encrypted"}));
    EXPECT_EQ(find<QLineEdit>("server_entry")->text().toStdString(), c.server) << "the field stays as typed";
    EXPECT_EQ(label("config_status_label"), kConfigured) << "the status is refreshed";
  }
}

TEST_F(ConfigWindow, AFailedSaveSaysWhy) {
  open();
  // The data directory cannot be made: a file stands where it should be.
  fs::remove_all(data_dir());
  write_text(data_dir(), "not a folder");
  type("token_entry", "tok");
  click("save_btn");
  ASSERT_TRUE(last_box());
  EXPECT_EQ(last_box()->title, "Error");
  EXPECT_EQ(last_box()->text.rfind("Failed to save configuration: ", 0), 0u) << last_box()->text;
}

// ---- Test connection ------------------------------------------------------------------------

TEST_F(ConfigWindow, TestConnectionShowsTheVerdictAndTheButtonIsOffOnlyWhileItRuns) {
  test::DevPeer peer("window-token");
  const auto real_test = [](const std::string& url, const std::string& token) {
    return test_service_connection(url, token, {3s, 2s, 3s});
  };
  std::vector<bool> enabled_during;
  settings_.connection_test = [&](const std::string& url, const std::string& token) {
    enabled_during.push_back(find<QPushButton>("test_btn")->isEnabled());
    return real_test(url, token);
  };
  const std::string closed = "ws://127.0.0.1:1/ws/connector";
  struct Case {
    const char* name;
    std::string token, server;
    Box box;
  };
  const Case cases[] = {
      {"right token", "window-token", peer.url(),
       {BoxKind::information, "Success", "Connection successful!\n\nToken validated by server."}},
      {"wrong token", "other-token", peer.url(), {BoxKind::error, "Failed", "Authentication failed:\nInvalid connector token"}},
      {"empty server: no default", "window-token", " ", {BoxKind::error, "Error", "Token and Server URL are required."}},
      {"empty token", "", peer.url(), {BoxKind::error, "Error", "Token and Server URL are required."}},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    type("token_entry", c.token);
    type("server_entry", c.server);
    click("test_btn");
    EXPECT_EQ(last_box(), c.box);
    EXPECT_TRUE(find<QPushButton>("test_btn")->isEnabled());
  }
  type("token_entry", "window-token");
  type("server_entry", closed);
  click("test_btn");
  ASSERT_TRUE(last_box());
  EXPECT_EQ(last_box()->title, "Error");
  EXPECT_EQ(last_box()->text.rfind("Connection failed:\nconnect: ", 0), 0u) << last_box()->text;
  EXPECT_EQ(enabled_during, (std::vector<bool>{false, false, false})) << "disabled while each real test ran";
  EXPECT_TRUE(find<QPushButton>("test_btn")->isEnabled());
  EXPECT_FALSE(fs::exists(config_file())) << "the test saves nothing";
}

// ---- Status display -------------------------------------------------------------------------

TEST_F(ConfigWindow, TheStatusLineFollowsTheInstanceStatusOnRefresh) {
  open();
  EXPECT_EQ(label("status_label"), kNotRunning);
  // The status files as a running connector writes them, naming this live process.
  struct Case {
    std::string status;
    std::string shown;
  };
  for (const Case& c : {Case{"connected", "Connector: \u2705 Connected"},
                        Case{"connecting", "Connector: \U0001F504 Connecting..."},
                        Case{"disconnected", "Connector: \u26A0\uFE0F Running (disconnected)"},
                        Case{"stopped", "Connector: \u26A0\uFE0F Running (disconnected)"}}) {
    write_pid_file();
    write_status_file(c.status);
    click("refresh_btn");
    EXPECT_EQ(label("status_label"), c.shown) << c.status;
  }
  // A record without a status member.
  write_text(status_paths().status_file, R"({"pid": )" + std::to_string(::getpid()) + "}");
  click("refresh_btn");
  EXPECT_EQ(label("status_label"), "Connector: \u26A0\uFE0F Running (disconnected)");
  fs::remove(status_paths().pid_file);
  fs::remove(status_paths().status_file);
  click("refresh_btn");
  EXPECT_EQ(label("status_label"), kNotRunning);
}

// ---- Autostart --------------------------------------------------------------------------------

TEST_F(ConfigWindow, AutostartWritesTheEntryForTheConnectorFoundAndSetsTheBoxBackOnFailure) {
  write_text(programs() / "LanternmoorConnector", "#!/bin/sh\n");
  open();
  const auto entry = config_home() / "autostart" / "LanternmoorConnector.desktop";
  click("autostart_cb");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(test::read_file(entry).find("Exec=\"" + (programs() / "LanternmoorConnector").string() + "\" --tray\n"),
            std::string::npos)
      << test::read_file(entry);
  EXPECT_TRUE(find<QCheckBox>("autostart_cb")->isChecked());
  click("autostart_cb");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(boxes_.shown.empty());

  // Written elsewhere: seen after a refresh.
  fs::create_directories(entry.parent_path());
  write_text(entry, "[Desktop Entry]\n");
  click("refresh_btn");
  EXPECT_TRUE(find<QCheckBox>("autostart_cb")->isChecked());

  // The configuration folder is gone: the change fails and the box goes back.
  fs::remove_all(config_home());
  click("autostart_cb");
  EXPECT_TRUE(find<QCheckBox>("autostart_cb")->isChecked()) << "back to its state before the click";
  EXPECT_EQ(last_box(), (Box{BoxKind::error, "Error", "Failed to update auto-start setting."}));
}

// ---- Launch -----------------------------------------------------------------------------------

// A stand-in for the connector program that records how it was started.
void recording_program(const fs::path& file) {
  write_text(file,
             "#!/bin/sh\n"
             "d=$(dirname \"$0\")\n"
             "out=$(readlink /proc/$$/fd/1)\n"
             "printf '%s %s\\n%s\\n' \"$(basename \"$0\")\" \"$*\" \"$out\" > \"$d/started.tmp\"\n"
             "mv \"$d/started.tmp\" \"$d/started\"\n");
  fs::permissions(file, fs::perms::owner_all);
}

TEST_F(ConfigWindow, LaunchStartsTheConnectorFoundHiddenWithTray) {
  test::save_configuration("ws://127.0.0.1:1/ws", "tok");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string started;  // which file the search finds
  };
  const Case cases[] = {
      {"the connector beside the window", {"LanternmoorConnector"}, "LanternmoorConnector"},
      {"a tray build first", {"LanternmoorConnector", "LanternmoorConnectorTray"}, "LanternmoorConnectorTray"},
      {"none: the running program itself", {"LanternmoorConfig"}, "LanternmoorConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(programs());
    fs::create_directories(programs());
    for (const auto& f : c.files) recording_program(programs() / f);
    boxes_.shown.clear();
    open();
    click("launch_btn");
    EXPECT_EQ(last_box(), (Box{BoxKind::information, "Launched",
                               "Connector launched!\n\nLook for the Lanternmoor icon in your system tray."}));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(programs() / "started"); }));
    EXPECT_EQ(test::read_file(programs() / "started"), c.started + " --tray\n/dev/null\n") << "hidden: no console";
  }
}

TEST_F(ConfigWindow, LaunchRefusalsAndFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Box box;
  };
  const Case cases[] = {
      {"no saved configuration", [] {}, {BoxKind::error, "Error", "Please save configuration first."}},
      {"the program file is missing",
       [] { test::save_configuration("ws://127.0.0.1:1/ws", "tok"); },
       {BoxKind::error, "Error", "Connector executable not found."}},
      {"the program cannot be run",
       [&] {
         test::save_configuration("ws://127.0.0.1:1/ws", "tok");
         write_text(programs() / "LanternmoorConnector", "not a program");
         fs::permissions(programs() / "LanternmoorConnector", fs::perms::owner_read | fs::perms::owner_write);
       },
       {BoxKind::error, "Error",
        "Failed to launch connector: cannot start " + (programs() / "LanternmoorConnector").string() +
            ": Permission denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(config_file(), ec);
    fs::remove_all(programs());
    fs::create_directories(programs());
    c.arrange();
    boxes_.shown.clear();
    open();
    click("launch_btn");
    EXPECT_EQ(last_box(), c.box);
  }
}

// A real connector child in console mode: its own status files say whether it is connected.
TEST_F(ConfigWindow, LaunchBesideARunningConnectorSaysSoWithItsState) {
  auto peer = std::make_unique<test::DevPeer>("launch-token");
  test::save_configuration(peer->url(), "launch-token");
  test::BackgroundRun run;
  run.program = LMC_CONNECTOR_EXE;
  run.args = {"--console"};
  run.env = {{"PROGRAMDATA", dir_.program_data().string()}, {"DISPLAY", std::nullopt}};
  test::BackgroundProcess connector(run);
  const auto status = [] { return read_status_file().value("status", std::string()); };
  ASSERT_TRUE(test::eventually([&] { return status() == "connected"; }));
  open();
  click("launch_btn");
  EXPECT_EQ(last_box(), (Box{BoxKind::information, "Already Running", "Connector is already running and connected."}));
  EXPECT_EQ(label("status_label"), "Connector: \u2705 Connected") << "refreshed first";

  peer.reset();  // the service goes away; the connector keeps trying
  ASSERT_TRUE(test::eventually([&] { return status() == "disconnected"; }));
  click("launch_btn");
  EXPECT_EQ(last_box(), (Box{BoxKind::information, "Already Running",
                             "Connector is already running.\n\nCheck system tray for status."}));
  EXPECT_EQ(label("status_label"), "Connector: \u26A0\uFE0F Running (disconnected)");
  connector.stop(SIGINT);
}

// ---- The toolkit's own message box --------------------------------------------------------------

TEST(QtMessageBoxes, ShowAModalBoxWithTheTitleAndTextUntilClosed) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto view = gui::qt::toolkit().make_config_window(config_window_title());
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QTimer::singleShot(50, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    box->accept();
  });
  gui::qt::toolkit().message_boxes().show(BoxKind::error, "Error", "Connector executable not found.");
  EXPECT_EQ(title, "Error");
  EXPECT_EQ(text, "Connector executable not found.");
  EXPECT_EQ(icon, QMessageBox::Critical);
}

}  // namespace
}  // namespace lmc
