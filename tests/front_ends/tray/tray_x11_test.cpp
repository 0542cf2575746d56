// Tray mode on a real X server (Xvfb) with a real notification area (trayer), both started by
// the test set-up on a free display, against the development peer's real WebSocket server.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>
#include <filesystem>
#include <fstream>

#include "app/constants.h"
#include "database/sqlserver_executor.h"
#include "front_ends/qt/qt_toolkit.h"
#include "front_ends/tray/tray_application.h"
#include "local_state/config_manager.h"
#include "local_state/instance_status.h"
#include "local_state/status_files.h"
#include "platform/machine_lock.h"
#include "platform/process.h"
#include "support/posix/background_process.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/saved_configuration.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const QString kTitle = "Lanternmoor Connector";
const QColor kGreen(76, 175, 80);
const QColor kGrey(158, 158, 158);

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Xvfb on the display it picks itself, and trayer on it.
class Desktop {
 public:
  Desktop() : dir_(make_dir()) {
    test::BackgroundRun x;
    x.program = "Xvfb";
    // -noreset: an X server resets when its last client leaves, and turns clients away
    // meanwhile; the check that the display can be reached is such a client, and the toolkit
    // connecting just after it was turned away now and then on a busy machine.
    x.args = {"-displayfd", "1", "-noreset", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    x.out_file = dir_ / "display";
    x.err_file = dir_ / "xvfb.log";
    xvfb_.emplace(x);
    if (!test::eventually([&] { return read_text(dir_ / "display").find('\n') != std::string::npos; }, 20s)) {
      throw std::runtime_error("Xvfb did not start: " + read_text(dir_ / "xvfb.log"));
    }
    display_ = ":" + read_text(dir_ / "display").substr(0, read_text(dir_ / "display").find('\n'));
    test::BackgroundRun tray;
    tray.program = "trayer";
    tray.args = {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                 "--transparent", "false", "--tint", "0x202020", "--SetDockType", "true"};
    tray.env = {{"DISPLAY", display_}};
    tray.err_file = dir_ / "trayer.log";
    trayer_.emplace(tray);
  }
  const std::string& display() const { return display_; }

 private:
  static fs::path make_dir() {
    std::string tmpl = (fs::temp_directory_path() / "lmc-x11-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }
  fs::path dir_;
  std::string display_;
  std::optional<test::BackgroundProcess> xvfb_;
  std::optional<test::BackgroundProcess> trayer_;
};

// Runs `f` on the toolkit's thread, where the tray's loop runs, and gives its result.
template <typename F>
auto gui(F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    QMetaObject::invokeMethod(qApp, f, Qt::BlockingQueuedConnection);
  } else {
    R result{};
    QMetaObject::invokeMethod(qApp, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
  }
}

// Polls `done` (evaluated on the toolkit's thread) until it holds or `limit` passes.
bool gui_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return test::eventually([&] { return gui(done); }, limit);
}

class TrayOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DISPLAY", desktop_.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::string why;
    ASSERT_TRUE(gui::qt::toolkit().display_reachable(why)) << why;
    settings_.toolkit = &gui::qt::toolkit();
    settings_.make_database = [] { return std::make_unique<SQLServerExecutor>(); };
    static std::atomic<int> counter{0};
    settings_.lock_name = "Global\\LmcTrayX11-" + std::to_string(platform::current_pid()) + "-" + std::to_string(counter++);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(platform::machine_lock_file(settings_.lock_name), ec);
  }

  static QSystemTrayIcon* icon() { return qApp->findChild<QSystemTrayIcon*>(kTitle); }
  static QMenu* menu() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == kTitle + " menu") return qobject_cast<QMenu*>(w);
    }
    return nullptr;
  }
  // The menu as the toolkit builds it on opening: (text, enabled) of every entry.
  static std::vector<std::pair<std::string, bool>> open_menu() {
    QMenu* m = menu();
    std::vector<std::pair<std::string, bool>> entries;
    if (m == nullptr) return entries;
    emit m->aboutToShow();
    for (QAction* a : m->actions()) entries.emplace_back(a->isSeparator() ? "---" : a->text().toStdString(), a->isEnabled());
    return entries;
  }
  static void choose(const QString& entry) {
    QMenu* m = menu();
    ASSERT_NE(m, nullptr);
    emit m->aboutToShow();
    for (QAction* a : m->actions()) {
      if (a->text() == entry) {
        ASSERT_TRUE(a->isEnabled()) << entry.toStdString();
        a->trigger();  // its action is queued: it runs at the loop's next turn
        return;
      }
    }
    FAIL() << "no menu entry " << entry.toStdString();
  }
  static QColor icon_centre() { return icon()->icon().pixmap(64, 64).toImage().pixelColor(32, 32); }
  // What the notification area really shows at the icon's centre, read back from the X server.
  static QColor on_screen_centre() {
    const QRect g = icon()->geometry();
    if (g.isEmpty()) return {};
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
    return shot.pixelColor(shot.width() / 2, shot.height() / 2);
  }
  static bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 && std::abs(a.blue() - b.blue()) <= 12;
  }
  // Runs tray mode on this thread while `scenario` runs on another, reaching the tray through
  // its loop; Exit is chosen after the scenario however it ends.
  void run_tray_with(const std::function<void()>& scenario) {
    std::thread script([&] {
      ASSERT_TRUE(test::eventually([] { return QCoreApplication::instance() != nullptr; }));
      scenario();
      gui([] {
        if (icon() != nullptr) choose("Exit");
      });
    });
    run_tray(true, settings_);
    script.join();
  }

  Desktop desktop_;
  test::TempDataDir dir_;
  test::LogCapture log_;
  TraySettings settings_;
};

TEST_F(TrayOnX11, IconFollowsTheConnectionThroughDropReconnectStopStartAndExit) {
  auto peer = std::make_unique<test::DevPeer>("tray-token");
  const unsigned short port = peer->port();
  test::save_configuration(peer->url(), "tray-token");
  const auto status = [] { return read_status_file().value("status", std::string()); };

  run_tray_with([&] {
    ASSERT_TRUE(gui_until([] { return icon() != nullptr && icon()->isVisible(); }));
    ASSERT_TRUE(gui_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "trayer's notification area";
    EXPECT_EQ(gui([] { return icon()->toolTip(); }), kTitle);
    EXPECT_TRUE(near(gui(icon_centre), kGrey));
    ASSERT_TRUE(gui_until([] { return !icon()->geometry().isEmpty(); })) << "embedded in the notification area";

    // Green as soon as the connection is up.
    ASSERT_TRUE(gui_until([&] { return status() == "connected"; }));
    const auto accepted = Clock::now();
    ASSERT_TRUE(gui_until([] { return icon()->toolTip() == kTitle + " - Connected"; }));
    EXPECT_LE(Clock::now() - accepted, 3s) << "pushed with the status, with room for scheduling";
    EXPECT_TRUE(near(gui(icon_centre), kGreen));
    EXPECT_TRUE(gui_until([] { return near(on_screen_centre(), kGreen); }, 5s)) << "the notification area shows green";
    EXPECT_EQ(gui(open_menu)[0], (std::pair<std::string, bool>{"Status: Connected \xE2\x9C\x93", false}));

    // The peer drops the connection: grey while the connector dials again.
    peer.reset();
    ASSERT_TRUE(gui_until([] { return icon()->toolTip() == kTitle + " - Disconnected"; }, 5s));
    EXPECT_TRUE(near(gui(icon_centre), kGrey));
    EXPECT_EQ(gui(open_menu)[0].first, "Status: Connecting...");
    EXPECT_TRUE(gui_until([] { return near(on_screen_centre(), kGrey); }, 5s));

    // Back on the same port: green again after the reconnection.
    peer = std::make_unique<test::DevPeer>("tray-token", port);
    ASSERT_TRUE(gui_until([] { return icon()->toolTip() == kTitle + " - Connected"; }, 30s));

    // A second tray start while this one runs its connector.
    test::ChildRun second{LMC_CONNECTOR_EXE, {"--tray"}, {{"PROGRAMDATA", dir_.program_data().string()}}, "", 60s};
    const auto refused = test::run_child(second);
    EXPECT_EQ(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("WARNING - Another connector instance is already running"), std::string::npos)
        << refused.err;

    // Stop and Start from the menu.
    gui([] { choose("Stop"); });
    EXPECT_TRUE(gui_until([] { return icon()->toolTip() == kTitle + " - Disconnected"; }, 2s));
    EXPECT_EQ(status(), "stopped");
    const auto stopped = gui(open_menu);
    EXPECT_EQ(stopped[0].first, "Status: Stopped");
    EXPECT_TRUE(stopped[2].second) << "Start";
    EXPECT_FALSE(stopped[3].second) << "Stop";
    EXPECT_TRUE(fs::exists(status_paths().pid_file)) << "kept until Exit";
    gui([] { choose("Start"); });
    ASSERT_TRUE(gui_until([] { return icon()->toolTip() == kTitle + " - Connected"; }));
  });

  // Exit ended the loop; the lock is released with the PID file and the status record.
  EXPECT_FALSE(fs::exists(status_paths().pid_file));
  EXPECT_FALSE(fs::exists(status_paths().status_file));
  EXPECT_TRUE(InstanceLock(settings_.lock_name).acquired());
  EXPECT_EQ(log_.count("INFO - Lanternmoor Connector v3.3.0 starting in tray mode..."), 1u);
  EXPECT_EQ(log_.count("INFO - Starting connector..."), 2u);
  EXPECT_EQ(log_.count("INFO - Stopping connector..."), 2u);
}

// Stop and Exit end the link with a closing handshake the service sees as 1000, and Exit
// waits for it before the tray's loop ends; neither is an error.
TEST_F(TrayOnX11, StopAndExitCloseTheLinkNormallyAndLogNoError) {
  std::mutex mutex;
  std::vector<int> close_codes;
  test::TestServer service([&](test::ServerSession& s) -> boost::asio::awaitable<void> {
    for (;;) {
      auto next = s.receive();  // named: GCC 12 mishandles co_await temporaries
      if (!co_await std::move(next)) break;
    }
    std::lock_guard<std::mutex> lock(mutex);
    close_codes.push_back(s.close_code());
  });
  const auto closes = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return close_codes;
  };
  test::save_configuration(service.url(), "tray-token");

  run_tray_with([&] {
    ASSERT_TRUE(gui_until([] { return icon() != nullptr && icon()->toolTip() == kTitle + " - Connected"; }));
    gui([] { choose("Stop"); });
    ASSERT_TRUE(test::eventually([&] { return closes().size() == 1; }, 10s));
    EXPECT_EQ(closes()[0], 1000) << "after Stop";
    gui([] { choose("Start"); });
    ASSERT_TRUE(gui_until([] { return icon()->toolTip() == kTitle + " - Connected"; }));
  });

  ASSERT_TRUE(test::eventually([&] { return closes().size() == 2; }, 10s));
  EXPECT_EQ(closes()[1], 1000) << "after Exit";
  for (const auto& line : log_.lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
}

TEST_F(TrayOnX11, WithoutConfigurationTheIconIsGreyAndNothingStarts) {
  run_tray_with([&] {
    ASSERT_TRUE(gui_until([] { return icon() != nullptr && icon()->isVisible(); }));
    EXPECT_EQ(gui([] { return icon()->toolTip(); }), kTitle);
    EXPECT_TRUE(near(gui(icon_centre), kGrey));
    const auto entries = gui(open_menu);
    const std::vector<std::pair<std::string, bool>> expected = {
        {"Status: Not Configured", false}, {"---", true}, {"Start", false}, {"Stop", false},
        {"---", true},                     {"Configure...", true},          {"---", true}, {"Exit", true}};
    EXPECT_EQ(entries, expected);
    // A second start here, unconfigured (no status record): refused at the lock.
    gui([&] { run_tray(true, settings_); });
    EXPECT_TRUE(log_.contains("WARNING - Could not acquire single-instance lock - another instance may be running"));
  });
  EXPECT_FALSE(log_.contains("INFO - Starting connector..."));
  EXPECT_TRUE(InstanceLock(settings_.lock_name).acquired());
}

TEST_F(TrayOnX11, ConfigureStartsTheConnectorProgramBesideTheRunningOneWithConfigureGui) {
  const fs::path programs = dir_.program_data() / "programs";
  fs::create_directories(programs);
  settings_.program_dir = programs;
  run_tray_with([&] {
    ASSERT_TRUE(gui_until([] { return icon() != nullptr; }));
    gui([] { choose("Configure..."); });  // nothing there: nothing happens
    std::ofstream(programs / "LanternmoorConnector") << "#!/bin/sh\necho \"$*\" > \"$(dirname \"$0\")/started\"\n";
    fs::permissions(programs / "LanternmoorConnector", fs::perms::owner_all);
    gui([] { choose("Configure..."); });
    EXPECT_TRUE(test::eventually([&] { return read_text(programs / "started") == "--configure-gui\n"; }));
  });
  EXPECT_FALSE(log_.contains("ERROR - Configure... failed"));
}

// The program itself: on a display with a notification area, the bare start is tray mode.
TEST_F(TrayOnX11, TheBareStartOfTheProgramEntersTrayModeOnADisplay) {
  test::DevPeer peer("bare-token");
  test::save_configuration(peer.url(), "bare-token");
  test::BackgroundRun run;
  run.program = LMC_CONNECTOR_EXE;
  run.env = {{"PROGRAMDATA", dir_.program_data().string()}, {"QT_QPA_PLATFORM", std::nullopt}};
  run.err_file = dir_.program_data() / "connector.err";
  const auto connected = [] { return read_status_file().value("status", "") == "connected"; };
  // The program takes its lock in this test's own folder; should a start of another test of
  // this program hold it for a moment, the refused start ends at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    fs::remove(run.err_file, ec);
    test::BackgroundProcess connector(run);
    test::eventually([&] { return connected() || !connector.running(); }, 30s);
    if (connected()) {
      connector.stop();
      EXPECT_NE(read_text(run.err_file).find("INFO - Lanternmoor Connector v3.3.0 starting in tray mode..."),
                std::string::npos)
          << read_text(run.err_file);
      return;
    }
    if (read_text(run.err_file).find("Could not acquire single-instance lock") == std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  FAIL() << "tray mode did not connect: " << read_text(run.err_file);
}

// The program a test starts takes its lock in the test's own folder, never the machine's: a
// second start with the same folder is refused, one with another folder is not.
TEST_F(TrayOnX11, TheProgramStartedByATestTakesItsLockInTheTestsOwnFolder) {
  const auto started = [](const fs::path& err) {
    return read_text(err).find("INFO - Lanternmoor Connector v3.3.0 starting in tray mode...") != std::string::npos;
  };
  const auto lock_file = test::private_lock_dir() / "LanternmoorConnectorMutex.lock";
  fs::remove(lock_file);  // an earlier test of this program may have left it
  test::BackgroundRun first;
  first.program = LMC_CONNECTOR_EXE;
  first.args = {"--tray"};
  first.env = {{"PROGRAMDATA", dir_.program_data().string()}, {"QT_QPA_PLATFORM", std::nullopt}};
  first.err_file = dir_.program_data() / "first.err";
  test::BackgroundProcess holder(first);
  ASSERT_TRUE(test::eventually([&] { return started(first.err_file); }, 30s)) << read_text(first.err_file);
  EXPECT_TRUE(fs::exists(lock_file));

  // Other data folders, so that the PID file does not refuse them before the lock does.
  const auto elsewhere = [&](const std::string& name) {
    const auto data = dir_.program_data() / name;
    fs::create_directories(data);
    return data.string();
  };
  const auto refused = test::run_child({LMC_CONNECTOR_EXE, {"--tray"}, {{"PROGRAMDATA", elsewhere("same")}}, "", 60s});
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("WARNING - Could not acquire single-instance lock"), std::string::npos) << refused.err;

  test::BackgroundRun other = first;
  other.env["PROGRAMDATA"] = elsewhere("other");
  other.env[platform::kMachineLockDirVariable] = elsewhere("other-locks");
  other.err_file = dir_.program_data() / "other.err";
  test::BackgroundProcess beside(other);
  EXPECT_TRUE(test::eventually([&] { return started(other.err_file); }, 30s)) << read_text(other.err_file);
  EXPECT_TRUE(fs::exists(fs::path(elsewhere("other-locks")) / "LanternmoorConnectorMutex.lock"));
  beside.stop();
  holder.stop();
}

}  // namespace
}  // namespace lmc
