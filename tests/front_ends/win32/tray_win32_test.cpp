// Tray mode on the Win32 toolkit, in this process: the tray's loop on the main thread, the
// scenario on another, against a real WebSocket server on loopback. What the test sees is what
// the toolkit hands the shell (the icon's image and tooltip) and the menu popup that is open
// on screen, opened by a click on the icon and driven with the keyboard.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "front_ends/tray_mode_fixture.h"
#include "front_ends/win32/control_ids.h"
#include "front_ends/win32/tray_desktop.h"
#include "front_ends/win32/win32_toolkit.h"
#include "local_state/instance_status.h"
#include "local_state/status_files.h"
#include "support/saved_configuration.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MenuLine;

const std::wstring kTitle = L"Lanternmoor Connector";
const test::Rgb kGreen{76, 175, 80};
const test::Rgb kGrey{158, 158, 158};

class TrayOnWin32 : public test::TrayMode {
 protected:
  void SetUp() override {
    std::string why;
    if (!std::getenv("DISPLAY") && GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
      GTEST_SKIP() << "no X server for Wine: DISPLAY is not set";
    if (!toolkit_.display_reachable(why)) GTEST_SKIP() << why;
    settings_ = settings();
    settings_.toolkit = &toolkit_;
    // Made before anything else: under Wine a desktop and its shell last only while a process
    // uses them, and a saved configuration starts a child (the token key's machine serial). Had
    // that child been the desktop's first user, the desktop would end with it, and the tray's
    // icon would find no shell for the rest of this process.
    loop_ = std::make_unique<test::LoopThread>();
  }

  // Reads on the tray's thread.
  template <typename F>
  auto gui(F f) {
    decltype(f()) result{};
    EXPECT_TRUE(loop_->run([&] { result = f(); })) << "the tray's loop did not answer";
    return result;
  }
  // Each look is a round trip through the tray's loop: not more often than needed.
  bool gui_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!gui(done)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  gui::TrayIcon* icon() { return toolkit_.icon(); }
  std::optional<test::Rgb> centre() {
    return gui([&] { return icon() != nullptr ? test::icon_centre(gui::win32::native_icon(*icon())) : std::nullopt; });
  }
  bool shows(test::Rgb colour) {
    const auto c = centre();
    return c && test::close_to(*c, colour);
  }
  std::vector<MenuLine> open_menu() {
    const HWND host = gui([&] { return gui::win32::native_host(*icon()); });
    const HICON image = gui([&] { return gui::win32::native_icon(*icon()); });
    return test::open_menu(host, image);
  }
  // The menu as it opens now; closed again.
  std::vector<MenuLine> menu_now() {
    auto lines = open_menu();
    test::close_open_menu();
    return lines;
  }
  void choose(const std::string& entry) {
    const auto lines = open_menu();
    ASSERT_FALSE(lines.empty()) << "the menu did not open";
    ASSERT_TRUE(test::choose_in_open_menu(entry)) << entry;
  }
  // Runs tray mode on this thread while `scenario` runs on another; Exit is chosen after the
  // scenario however it ends.
  void run_tray_with(const std::function<void()>& scenario) {
    std::thread script([&] {
      if (gui_until([&] { return icon() != nullptr && !gui::win32::native_tip(*icon()).empty(); })) {
        scenario();
      } else {
        ADD_FAILURE() << "no icon was handed to the shell";
      }
      test::close_open_menu();
      if (gui([&] { return icon() != nullptr; }) && !open_menu().empty() && test::choose_in_open_menu("Exit")) return;
      // The loop must end however the menu failed, or the test would never return.
      ADD_FAILURE() << "Exit could not be chosen from the menu";
      test::close_open_menu();
      loop_->run([&] {
        if (icon() != nullptr) icon()->stop();
      });
    });
    run_tray(true, settings_);
    script.join();
  }

  test::WatchedToolkit toolkit_;
  TraySettings settings_;
  std::unique_ptr<test::LoopThread> loop_;
};

TEST_F(TrayOnWin32, IconAndMenuFollowTheConnectionThroughStopStartDropAndExit) {
  auto service = std::make_unique<test::CountingServer>();
  test::save_configuration(service->server.url(), "tray-token");
  const auto status = [] { return read_status_file().value("status", std::string()); };
  const auto tip_is = [&](const std::wstring& tip) {
    return gui_until([&, tip] { return gui::win32::native_tip(*icon()) == tip; }, 10s);
  };

  run_tray_with([&] {
    ASSERT_TRUE(test::wait_until([&] { return status() == "connected"; }));
    EXPECT_TRUE(tip_is(kTitle + L" - Connected"));
    EXPECT_TRUE(shows(kGreen));
    EXPECT_TRUE(test::wait_until([] { return test::shell_shows(kGreen); }, 5s)) << "the notification area shows green";
    EXPECT_EQ(menu_now(), (std::vector<MenuLine>{{"Status: Connected \xE2\x9C\x93", false},
                                                 {"---", true},
                                                 {"Start", false},
                                                 {"Stop", true},
                                                 {"---", true},
                                                 {"Configure...", true},
                                                 {"---", true},
                                                 {"Exit", true}}));

    // Stop and Start from the menu.
    choose("Stop");
    EXPECT_TRUE(tip_is(kTitle + L" - Disconnected"));
    EXPECT_TRUE(test::wait_until([&] { return status() == "stopped"; }, 5s)) << status();
    EXPECT_TRUE(shows(kGrey));
    const auto stopped = menu_now();
    ASSERT_EQ(stopped.size(), 8u);
    EXPECT_EQ(stopped[0], (MenuLine{"Status: Stopped", false}));
    EXPECT_TRUE(stopped[2].enabled) << "Start";
    EXPECT_FALSE(stopped[3].enabled) << "Stop";
    EXPECT_TRUE(fs::exists(status_paths().pid_file)) << "kept until Exit";
    choose("Start");
    EXPECT_TRUE(tip_is(kTitle + L" - Connected"));
    EXPECT_TRUE(shows(kGreen));

    // The service goes away: grey while the connector dials again.
    service.reset();
    EXPECT_TRUE(tip_is(kTitle + L" - Disconnected"));
    EXPECT_TRUE(shows(kGrey));
    EXPECT_TRUE(test::wait_until([] { return test::shell_shows(kGrey) && !test::shell_shows(kGreen); }, 5s))
        << "the notification area shows grey";
    const auto dialling = menu_now();
    ASSERT_FALSE(dialling.empty());
    EXPECT_EQ(dialling[0], (MenuLine{"Status: Connecting...", false}));
    EXPECT_FALSE(dialling[2].enabled) << "Start";
    EXPECT_TRUE(dialling[3].enabled) << "Stop";
  });

  // Exit ended the loop; the lock is released with the PID file and the status record.
  EXPECT_FALSE(fs::exists(status_paths().pid_file));
  EXPECT_FALSE(fs::exists(status_paths().status_file));
  EXPECT_TRUE(InstanceLock(settings_.lock_name).acquired());
  EXPECT_EQ(log_.count("INFO - Starting connector..."), 2u);
}

TEST_F(TrayOnWin32, WithoutConfigurationTheIconIsGreyAndNothingStarts) {
  run_tray_with([&] {
    ASSERT_TRUE(gui_until([&] { return gui::win32::native_tip(*icon()) == kTitle; }));
    EXPECT_TRUE(shows(kGrey));
    EXPECT_EQ(menu_now(), (std::vector<MenuLine>{{"Status: Not Configured", false},
                                                 {"---", true},
                                                 {"Start", false},
                                                 {"Stop", false},
                                                 {"---", true},
                                                 {"Configure...", true},
                                                 {"---", true},
                                                 {"Exit", true}}));
  });
  EXPECT_FALSE(log_.contains("INFO - Starting connector..."));
  EXPECT_TRUE(InstanceLock(settings_.lock_name).acquired());
}

// Explorer restarted: its new notification area has none of the old icons and broadcasts
// "TaskbarCreated". Here the shell loses the icon as it would then, and the broadcast follows.
TEST_F(TrayOnWin32, TheIconComesBackWhenTheShellAnnouncesANewTaskbar) {
  run_tray_with([&] {
    ASSERT_TRUE(test::wait_until([] { return test::shell_shows(kGrey); }, 10s)) << "the icon is shown";
    const HWND host = gui([&] { return gui::win32::native_host(*icon()); });
    NOTIFYICONDATAW gone{};
    gone.cbSize = sizeof gone;
    gone.hWnd = host;
    gone.uID = gui::win32::kTrayIconId;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
    ASSERT_TRUE(test::wait_until([] { return !test::shell_shows(kGrey); }, 10s)) << "the shell has lost the icon";

    PostMessageW(host, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(test::wait_until([] { return test::shell_shows(kGrey); }, 10s)) << "added again";
    EXPECT_EQ(gui([&] { return gui::win32::native_tip(*icon()); }), kTitle) << "with its tooltip";
  });
}

// A stand-in for the connector program beside the running one, which records its arguments.
TEST_F(TrayOnWin32, ConfigureStartsTheConnectorProgramBesideTheRunningOneWithConfigureGui) {
  const fs::path programs = dir_.program_data() / "programs";
  fs::create_directories(programs);
  settings_.program_dir = programs;
  run_tray_with([&] {
    choose("Configure...");  // nothing there: nothing happens
    fs::copy_file(LMC_RECORDING_PROGRAM, programs / "LanternmoorConnector.exe");
    choose("Configure...");
    std::string started;
    EXPECT_TRUE(test::wait_until([&] {
      std::error_code ec;
      if (!fs::exists(programs / "started", ec)) return false;
      std::ifstream in(programs / "started", std::ios::binary);
      started.assign(std::istreambuf_iterator<char>(in), {});
      return !started.empty();
    }));
    EXPECT_EQ(started, "--configure-gui\n");
  });
  EXPECT_FALSE(log_.contains("ERROR - Configure... failed"));
}

}  // namespace
}  // namespace lmc
