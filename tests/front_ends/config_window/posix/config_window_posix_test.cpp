// The configuration window where only Qt or a POSIX system can show it: the window icon, the
// autostart entry's folder going away, and launches of shell-script stand-ins for the
// connector and of a real connector child.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <filesystem>

#include "front_ends/config_window/config_window_fixture.h"
#include "front_ends/qt/qt_toolkit.h"
#include "local_state/instance_status.h"
#include "support/posix/background_process.h"
#include "support/saved_configuration.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::BoxKind;
using test::Box;
using test::ConfigWindow;

// The fixture's tests put files and settings on disk, open the window, mostly act by clicking a
// control, and then read the last message box, a label or a checkbox. Launched programs are
// processes of their own, so what they leave on disk is polled for with eventually, never read
// straight after the click. The last test does without the fixture and shows a real QMessageBox,
// which a timer closes from inside the box's own event loop.
TEST_F(ConfigWindow, TheWindowIconComesFromConnectorIcoInTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is kept here and put back at the
  // end. The checks in between are EXPECT, which carry on after a failure, so a failed one does
  // not skip the restoring line.
  const auto previous = fs::current_path();
  fs::current_path(dir_.program_data());
  open();
  EXPECT_TRUE(gui::qt::native_window(*view_)->windowIcon().isNull()) << "no file: the default icon, nothing reported";
  EXPECT_TRUE(boxes_.shown.empty());
  // The target name is relative, so the copy lands in program_data(), now the working directory.
  fs::copy_file(fs::path(LMC_SOURCE_DIR) / "resources" / "connector.ico", "connector.ico");
  open();
  EXPECT_FALSE(gui::qt::native_window(*view_)->windowIcon().isNull());
  fs::current_path(previous);
}

TEST_F(ConfigWindow, AutostartSetsTheBoxBackWhenTheEntryCannotBeChanged) {
  open();
  // The configuration folder is gone: the change fails and the box goes back.
  fs::remove_all(config_home());
  click("autostart_cb");
  EXPECT_FALSE(window().checked("autostart_cb")) << "back to its state before the click";
  EXPECT_EQ(last_box(), (Box{BoxKind::error, "Error", "Failed to update auto-start setting."}));

  // The other direction: the entry exists, so after the refresh the box is checked and the next
  // click asks to switch autostart off. That fails as well, and the box must return to checked,
  // which shows that the earlier state is restored rather than a fixed one.
  fs::create_directories(config_home() / "autostart");
  test::write_text(config_home() / "autostart" / "LanternmoorConnector.desktop", "[Desktop Entry]\n");
  click("refresh_btn");
  ASSERT_TRUE(window().checked("autostart_cb"));
  fs::remove_all(config_home());
  click("autostart_cb");
  EXPECT_TRUE(window().checked("autostart_cb")) << "back to its state before the click";
}

// A stand-in for the connector program that records how it was started.
void recording_program(const fs::path& file) {
  // Inside $(...) the shell's $$ is still the script's own process, so readlink names the script's
  // standard output and not the pipe of the substitution. The record is written under another name
  // and then renamed within the folder, so a polling test never reads half of it. Started as
  // "LanternmoorConnector --tray" with its output discarded, it holds that text on one line and
  // /dev/null on the next.
  test::write_text(file,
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
  // Together the cases fix the search order: the tray build wins over the plain connector, and
  // LanternmoorConfig is started when neither is there.
  const Case cases[] = {
      {"the connector beside the window", {"LanternmoorConnector"}, "LanternmoorConnector"},
      {"a tray build first", {"LanternmoorConnector", "LanternmoorConnectorTray"}, "LanternmoorConnectorTray"},
      {"none: the running program itself", {"LanternmoorConfig"}, "LanternmoorConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case: a "started" file left by the case before would end the wait below at
    // once, and a leftover program would change what the search finds.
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

TEST_F(ConfigWindow, LaunchOfAProgramThatCannotBeRunSaysWhy) {
  test::save_configuration("ws://127.0.0.1:1/ws", "tok");
  test::write_text(programs() / "LanternmoorConnector", "not a program");
  // With no execute bit for anyone, the start is refused with EACCES whatever the file contains,
  // and the text of that error ends the box's message.
  fs::permissions(programs() / "LanternmoorConnector", fs::perms::owner_read | fs::perms::owner_write);
  open();
  click("launch_btn");
  EXPECT_EQ(last_box(), (Box{BoxKind::error, "Error",
                             "Failed to launch connector: cannot start " +
                                 (programs() / "LanternmoorConnector").string() + ": Permission denied"}));
}

// A real connector child in console mode: its own status files say whether it is connected.
TEST_F(ConfigWindow, LaunchBesideARunningConnectorSaysSoWithItsState) {
  // Held by pointer so that the service can be ended in the middle of the test while the connector
  // runs on.
  auto peer = std::make_unique<test::DevPeer>("launch-token");
  test::save_configuration(peer->url(), "launch-token");
  test::BackgroundRun run;
  run.program = LMC_CONNECTOR_EXE;
  run.args = {"--console"};
  // The child gets this test's data folder, so the status record it writes is the one
  // read_status_file() reads here.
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
  // The window is not opened again: the click itself is expected to bring the label up to date.
  click("launch_btn");
  EXPECT_EQ(last_box(), (Box{BoxKind::information, "Already Running",
                             "Connector is already running.\n\nCheck system tray for status."}));
  EXPECT_EQ(label("status_label"), "Connector: \u26A0\uFE0F Running (disconnected)");
  connector.stop(SIGINT);
}

// ---- The toolkit's own message box --------------------------------------------------------------

TEST(QtMessageBoxes, ShowAModalBoxWithTheTitleAndTextUntilClosed) {
  auto view = test::probed_toolkit().make_config_window(config_window_title());
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // Set before show(), which does not return until the box is closed; the timer fires in the box's
  // own loop. Title, text and icon are copied out before accept() ends the box, and checked
  // afterwards.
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
