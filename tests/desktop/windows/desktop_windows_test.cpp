// The connector and configuration programs on Wine's desktop as a user meets them: the icon in
// Wine's notification area and its colours as the X server shows them, its menu through real
// clicks, the configuration window and its message boxes, all read and driven from this second
// program. Menus cannot be read across processes under Wine: their items are read from the
// popup's pixels (see support/windows/wine_tray.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/constants.h"
#include "app/json.h"
#include "front_ends/win32/control_ids.h"
#include "local_state/config_manager.h"
#include "platform/machine_lock.h"
#include "support/child_process.h"
#include "support/saved_configuration.h"
#include "support/temp_data_dir.h"
#include "support/windows/background_process.h"
#include "support/windows/host_commands.h"
#include "support/windows/window_reader.h"
#include "support/windows/wine_tray.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
namespace ids = gui::win32;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr test::Rgb kGrey{158, 158, 158};
constexpr test::Rgb kGreen{76, 175, 80};
const std::string kWindowTitle = "Lanternmoor Connector v3.3.0";
const std::string kTrayStarted = "INFO - Lanternmoor Connector v3.3.0 starting in tray mode...";

// The menu's entries by their place: the status line, Start, Stop, Configure..., Exit.
enum Entry : std::size_t { kStatusLine, kStart, kStop, kConfigure, kExit };

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lf(std::string s) {
  std::erase(s, '\r');
  return s;
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::host_reachable()) GTEST_SKIP() << "needs Wine, with the host's root on Z:";
    const auto x = test::run_host("xwininfo -root");
    ASSERT_TRUE(x.finished && x.exit_code == 0) << "no X server on DISPLAY (start the session with "
                                                   "eval \"$(scripts/wine-session start)\"): " << x.out;
    ASSERT_TRUE(fs::exists(fs::path(LMC_CONNECTOR_EXE).parent_path() / "LanternmoorGui.dll"))
        << "the toolkit module beside the programs";
    ASSERT_TRUE(test::WineTray::hold_desktop()) << "Wine's desktop did not come up";
    // Alone in Wine's one notification area: an icon left there would be taken for this test's.
    ASSERT_TRUE(test::eventually([] { return !test::WineTray::find(); }, 10s))
        << "Wine's notification area still shows an icon of another program";
    fs::create_directories(locks_);
  }

  // A program of this test, with the test's own data folder and machine locks; `name` names
  // the files its outputs go to.
  test::BackgroundRun program(const fs::path& exe, std::vector<std::string> args, const std::string& name) const {
    test::BackgroundRun run;
    run.program = exe;
    run.args = std::move(args);
    run.env = {{"PROGRAMDATA", data_.program_data().string()}, {platform::kMachineLockDirVariable, locks_.string()}};
    run.out_file = data_.program_data() / (name + ".out");
    run.err_file = data_.program_data() / (name + ".err");
    return run;
  }
  std::string log(const std::string& name) const { return read_text(data_.program_data() / (name + ".err")); }
  test::ChildResult second_start() const {
    test::ChildRun run{LMC_CONNECTOR_EXE, {}, {{"PROGRAMDATA", data_.program_data().string()}, {platform::kMachineLockDirVariable, locks_.string()}}, "", 60s};
    return test::run_child(run);
  }
  std::string status() const {
    try {
      return Json::parse(read_text(data_.data_dir() / "connector.status")).at("status").get<std::string>();
    } catch (const std::exception&) {
      return "";
    }
  }

  // Wine's notification area shows `shown` and nothing of `absent`.
  static bool icon_is(test::Rgb shown, test::Rgb absent) {
    const auto tray = test::WineTray::find();
    if (!tray) return false;
    const auto n = tray->count({shown, absent});
    return n.size() == 2 && n[0] >= 20 && n[1] == 0;
  }
  // Right-clicks the icon, drawn in `colour`, and waits for the menu of process `pid`.
  // A menu that closed again before it was read (a window elsewhere on the desktop took the
  // focus) is opened once more; one still open is left to the caller's failure.
  static std::optional<test::PopupMenu> open_menu(test::Rgb colour, DWORD pid) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto tray = test::WineTray::find();
      if (!tray || !tray->click_icon(colour, 3)) return std::nullopt;
      if (auto menu = test::PopupMenu::wait(pid, 5s)) return menu;
      if (test::find_visible_class(L"#32768", pid) != nullptr) break;
    }
    return std::nullopt;
  }
  static std::vector<bool> enabled(const test::PopupMenu& menu) {
    std::vector<bool> out;
    for (const auto& item : menu.items()) out.push_back(item.enabled);
    return out;
  }
  // Opens the menu and chooses `entry`, checking the menu's shape on the way.
  static void choose(test::Rgb colour, DWORD pid, Entry entry) {
    const auto menu = open_menu(colour, pid);
    ASSERT_TRUE(menu) << "the menu did not open";
    ASSERT_EQ(menu->items().size(), 5u);
    EXPECT_THAT(menu->separators_after(), ElementsAre(0, 2, 3));
    ASSERT_TRUE(menu->items()[entry].enabled) << "entry " << entry;
    ASSERT_TRUE(menu->choose(entry));
  }

  test::TempDataDir data_;
  fs::path locks_ = data_.program_data() / "locks";
};

TEST_F(Desktop, TrayFollowsThePeerAndItsMenuStopsStartsConfiguresAndExits) {
  // The peer comes up only once the grey icon has been seen: the tray dials a port where
  // nothing listens yet, then, after its back-off, finds the peer there.
  auto peer = std::make_unique<test::DevPeer>("desk-token");
  const unsigned short port = peer->port();
  test::save_configuration(peer->url(), "desk-token");
  peer.reset();
  test::BackgroundProcess tray(program(LMC_CONNECTOR_EXE, {}, "tray"));
  const DWORD pid = tray.pid();

  ASSERT_TRUE(test::eventually([&] { return log("tray").find(kTrayStarted) != std::string::npos; }, 30s)) << log("tray");
  ASSERT_TRUE(test::eventually([] { return icon_is(kGrey, kGreen); }, 10s)) << "grey while not connected";
  peer = std::make_unique<test::DevPeer>("desk-token", port);
  ASSERT_TRUE(test::eventually([&] { return status() == "connected"; }, 30s)) << log("tray");
  // One monitor interval (2 s) after the link is up, with room for scheduling and captures.
  EXPECT_TRUE(test::eventually([] { return icon_is(kGreen, kGrey); }, 5s)) << "green once connected";

  const auto refused = second_start();
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("WARNING - Another connector instance is already running"));

  {
    const auto menu = open_menu(kGreen, pid);
    ASSERT_TRUE(menu) << "the menu did not open";
    EXPECT_THAT(enabled(*menu), ElementsAre(false, false, true, true, true)) << "running: Stop, not Start";
    EXPECT_THAT(menu->separators_after(), ElementsAre(0, 2, 3));
    ASSERT_TRUE(menu->choose(kStop));
  }
  EXPECT_TRUE(test::eventually([&] { return status() == "stopped"; }, 10s));
  EXPECT_TRUE(test::eventually([] { return icon_is(kGrey, kGreen); }, 5s)) << "grey after Stop";
  EXPECT_TRUE(fs::exists(data_.data_dir() / "connector.pid")) << "kept until Exit";
  {
    const auto menu = open_menu(kGrey, pid);
    ASSERT_TRUE(menu) << "the menu did not open";
    EXPECT_THAT(enabled(*menu), ElementsAre(false, true, false, true, true)) << "stopped: Start, not Stop";
    ASSERT_TRUE(menu->choose(kStart));
  }
  ASSERT_TRUE(test::eventually([&] { return status() == "connected"; }, 30s)) << log("tray");
  EXPECT_TRUE(test::eventually([] { return icon_is(kGreen, kGrey); }, 5s)) << "green after Start";

  // The peer goes: grey while the connector dials again.
  peer.reset();
  EXPECT_TRUE(test::eventually([] { return icon_is(kGrey, kGreen); }, 5s)) << "grey once the peer is gone";

  // Configure... starts the connector program beside this one with --configure-gui.
  ASSERT_NO_FATAL_FAILURE(choose(kGrey, pid, kConfigure));
  const HWND window = test::wait_for_window(kWindowTitle, 30s);
  ASSERT_NE(window, nullptr) << "the configuration window did not open";
  EXPECT_NE(test::owner_pid(window), pid) << "a program of its own";
  const auto server = test::control_by_id(window, ids::kServerEntry);
  ASSERT_TRUE(server);
  EXPECT_THAT(server->text, StartsWith("ws://127.0.0.1:")) << "the saved configuration";
  ASSERT_TRUE(test::post_close(window));
  EXPECT_TRUE(test::wait_until_gone(window, 10s));

  ASSERT_NO_FATAL_FAILURE(choose(kGrey, pid, kExit));
  const auto code = tray.wait(15s);
  ASSERT_TRUE(code) << "Exit did not end the program";
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(data_.data_dir() / "connector.pid"));
  EXPECT_FALSE(fs::exists(data_.data_dir() / "connector.status"));
  const std::string tray_log = log("tray");
  EXPECT_THAT(tray_log, HasSubstr("INFO - Stopping connector..."));
  EXPECT_EQ(tray_log.find(" - ERROR - Configure"), std::string::npos) << tray_log;

  // The lock went with it: the next start is not refused.
  test::BackgroundProcess again(program(LMC_CONNECTOR_EXE, {}, "again"));
  EXPECT_TRUE(test::eventually([&] { return log("again").find(kTrayStarted) != std::string::npos; }, 30s)) << log("again");
  EXPECT_EQ(log("again").find("WARNING"), std::string::npos) << log("again");
  ASSERT_TRUE(test::eventually([] { return icon_is(kGrey, kGreen); }, 10s));
  ASSERT_NO_FATAL_FAILURE(choose(kGrey, again.pid(), kExit));
  EXPECT_TRUE(again.wait(15s));
}

TEST_F(Desktop, UnconfiguredTrayStartsNothingAndHoldsTheLockAgainstASecondStart) {
  test::BackgroundProcess tray(program(LMC_CONNECTOR_EXE, {}, "tray"));
  ASSERT_TRUE(test::eventually([&] { return log("tray").find(kTrayStarted) != std::string::npos; }, 30s)) << log("tray");
  ASSERT_TRUE(test::eventually([] { return icon_is(kGrey, kGreen); }, 10s));

  // No status record here, so the second start gets past the status test to the lock.
  const auto refused = second_start();
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("WARNING - Could not acquire single-instance lock - another instance may be running"));

  const auto menu = open_menu(kGrey, tray.pid());
  ASSERT_TRUE(menu) << "the menu did not open";
  EXPECT_THAT(enabled(*menu), ElementsAre(false, false, false, true, true)) << "not configured: neither Start nor Stop";
  ASSERT_TRUE(menu->choose(kExit));
  EXPECT_TRUE(tray.wait(15s));
  EXPECT_EQ(log("tray").find("Starting connector..."), std::string::npos) << log("tray");
}

// One press of "Test Connection" and the box it ends with.
struct ConnectionCase {
  const char* what;
  const char* token;
  enum { live_peer, closed_port } server;
  const char* title;
  const char* text;  // the whole text, or its start for "Error"
};

TEST_F(Desktop, ConfigurationWindowSavesAndTestsThroughItsControlsAndBoxes) {
  test::DevPeer peer("window-token");
  std::string closed_url;
  {
    test::DevPeer gone("x");
    closed_url = gone.url();
  }
  test::BackgroundProcess config(program(LMC_CONFIG_EXE, {}, "config"));
  const DWORD pid = config.pid();
  const HWND window = test::wait_for_window(kWindowTitle, 30s, pid);
  ASSERT_NE(window, nullptr) << log("config");

  const auto text = [&](int id) {
    const auto c = test::control_by_id(window, id);
    return c ? c->text : std::string("<no control " + std::to_string(id) + ">");
  };
  EXPECT_EQ(text(ids::kStatusLabel), "Connector: \xE2\x8F\xB9\xEF\xB8\x8F Not Running");
  EXPECT_EQ(text(ids::kConfigStatusLabel), "Configuration: \xE2\x9D\x8C Not configured");
  EXPECT_EQ(text(ids::kTokenEntry), "");
  EXPECT_EQ(text(ids::kServerEntry), default_server_url());
  EXPECT_EQ(text(ids::kSaveButton), "\xF0\x9F\x92\xBE Save Configuration");
  EXPECT_EQ(text(ids::kTestButton), "\xF0\x9F\x94\x8D Test Connection");

  const auto control = [&](int id) {
    const auto c = test::control_by_id(window, id);
    return c ? c->hwnd : nullptr;
  };
  const auto box_after = [&](int button) -> std::optional<test::MessageBoxView> {
    if (!test::post_click(control(button))) return std::nullopt;
    // The box's title is one of the few below; the first visible one of this program is it.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      for (const char* title : {"Success", "Failed", "Error"}) {
        if (HWND box = test::wait_for_window(title, 0ms, pid)) return test::read_message_box(box);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  };

  // The token field masks every character as "•" until "Show token" is ticked.
  const auto mask = [&] {
    DWORD_PTR character = 0;
    ::SendMessageTimeoutW(control(ids::kTokenEntry), EM_GETPASSWORDCHAR, 0, 0, SMTO_ABORTIFHUNG, 2000, &character);
    return character;
  };
  EXPECT_EQ(mask(), 0x2022u);
  ASSERT_TRUE(test::post_click(control(ids::kShowToken)));
  EXPECT_TRUE(test::eventually([&] { return mask() == 0; }, 5s)) << "shown as it is";
  ASSERT_TRUE(test::post_click(control(ids::kShowToken)));
  EXPECT_TRUE(test::eventually([&] { return mask() == 0x2022u; }, 5s)) << "masked again";

  ASSERT_TRUE(test::set_text(control(ids::kTokenEntry), "window-token"));
  ASSERT_TRUE(test::set_text(control(ids::kServerEntry), peer.url()));
  {
    const auto box = box_after(ids::kSaveButton);
    ASSERT_TRUE(box) << "no box after Save";
    EXPECT_EQ(box->title, "Success");
    EXPECT_EQ(box->text, "Configuration saved successfully!");
    EXPECT_THAT(box->buttons, ElementsAre("OK"));
    ASSERT_TRUE(test::press(*box, "OK"));
  }
  EXPECT_EQ(text(ids::kConfigStatusLabel), "Configuration: \xE2\x9C\x85 Configured");
  {
    ConfigManager saved;  // the file the window wrote, read back with its token decrypted
    EXPECT_EQ(saved.get("connector_token", "").get<std::string>(), "window-token");
    EXPECT_EQ(saved.get("server_url", "").get<std::string>(), peer.url());
  }

  const ConnectionCase cases[] = {
      {"accepted", "window-token", ConnectionCase::live_peer, "Success",
       "Connection successful!\n\nToken validated by server."},
      {"refused with 4001", "wrong-token", ConnectionCase::live_peer, "Failed",
       "Authentication failed:\nInvalid connector token"},
      {"unreachable", "window-token", ConnectionCase::closed_port, "Error", "Connection failed:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::set_text(control(ids::kTokenEntry), c.token));
    ASSERT_TRUE(test::set_text(control(ids::kServerEntry), c.server == ConnectionCase::live_peer ? peer.url() : closed_url));
    const auto box = box_after(ids::kTestButton);
    ASSERT_TRUE(box) << "no box after Test Connection";
    EXPECT_EQ(box->title, c.title);
    if (std::string(c.title) == "Error") EXPECT_THAT(lf(box->text), StartsWith(c.text));
    else EXPECT_EQ(lf(box->text), c.text);
    ASSERT_TRUE(test::press(*box, "OK"));
    EXPECT_TRUE(test::eventually([&] { return ::IsWindowEnabled(control(ids::kTestButton)) != FALSE; }, 5s))
        << "the test button enabled again";
  }
  EXPECT_THAT(peer.errors(), HasSubstr("close code 4001")) << "the peer refused the wrong token";

  ASSERT_TRUE(test::post_close(window));
  EXPECT_TRUE(config.wait(15s)) << "closing the window ends the program";
}

}  // namespace
}  // namespace lmc
