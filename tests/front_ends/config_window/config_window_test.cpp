// The configuration window on the toolkit of this system (Qt offscreen, or the Win32 controls):
// its layout, and every action through the real controls, with real files in a temporary data
// directory, the real autostart entry, and real servers for the connection test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "front_ends/config_window/config_window_fixture.h"
#include "local_state/autostart.h"
#include "local_state/config_manager.h"
#include "local_state/status_files.h"
#include "platform/autostart.h"
#include "support/saved_configuration.h"
#include "support/websocket_test_server.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::BoxKind;
using test::Box;
using test::ConfigWindow;

// ---- Layout and first start -----------------------------------------------------------------

TEST_F(ConfigWindow, FirstStartShowsTheLayoutInOrderWithItsTextsAndSizes) {
  open();
  EXPECT_EQ(window().title(), "Lanternmoor Connector v3.3.0");
  EXPECT_EQ(window().client_size(), (test::Size{500, 620}));
  EXPECT_EQ(window().min_client_size(), (test::Size{500, 500}));
  EXPECT_EQ(window().max_client_size().width, 500) << "the width cannot change";
  EXPECT_GT(window().max_client_size().height, 620) << "the height can";

  // Every text of the window, top to bottom; widgets on one row are left to right.
  const std::vector<std::string> order = {
      "\U0001F50C Lanternmoor Connector",
      "Connect your on-premises databases to Lanternmoor",
      "Status",
      test::kNotRunning,
      test::kNotConfigured,
      test::kServiceNotInstalled,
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
  // One snapshot serves both the order check and the overlap check below. The expected list has no
  // default server URL, although the server field holds it, so texts() has to leave out what the
  // entry fields contain.
  const auto shown = window().texts();
  EXPECT_EQ(test::reading_order(shown), order);
  // Nothing overlaps and nothing leaves the window.
  const auto size = window().client_size();
  // With j below i each pair is compared once: the 20 texts listed above make 190 pairs.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto& a = shown[i].at;
    EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.right() <= size.width && a.bottom() <= size.height) << shown[i].text;
    for (std::size_t j = 0; j < i; ++j) {
      const auto& b = shown[j].at;
      // Two rectangles are apart when one ends at or before the start of the other, across or
      // down. Touching edges pass: a right edge at 100 beside a left edge at 100 is no overlap.
      const bool apart = a.right() <= b.x || b.right() <= a.x || a.bottom() <= b.y || b.bottom() <= a.y;
      EXPECT_TRUE(apart) << shown[i].text << " overlaps " << shown[j].text;
    }
  }

  // The refresh button sits at the right, the test button right of the save button.
  EXPECT_GT(window().rect("refresh_btn").x, window().rect("launch_btn").x + 150);
  EXPECT_GE(window().rect("test_btn").x - window().rect("save_btn").right(), 10);

  // First start: empty token; the default server URL; both boxes clear.
  EXPECT_EQ(window().text("token_entry"), "");
  EXPECT_EQ(window().text("server_entry"), default_server_url());
  EXPECT_FALSE(window().checked("show_token"));
  EXPECT_FALSE(window().checked("autostart_cb"));

  // The two text styles: 14-point bold title, 10-point status lines.
  EXPECT_EQ(window().font("title_label").points, 14);
  EXPECT_TRUE(window().font("title_label").bold);
  EXPECT_EQ(window().font("status_label").points, 10);
  EXPECT_FALSE(window().font("status_label").bold);

  // The token field masks what is typed into it.
  type("token_entry", "abc");
  // displayed_text() is what a user would see in the field, while text() is its real content, so
  // the masking can be checked without losing the typed value: "abc" must appear as three bullets.
  EXPECT_EQ(window().displayed_text("token_entry"), test::repeated(test::kBullet, 3));
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(ConfigWindow, AStoredConfigurationFillsTheFieldsAndTheTokenShowsOnlyWhenAsked) {
  // Saved before open(), because the fields are checked straight after it with no refresh in
  // between.
  test::save_configuration("ws://stored.example/ws/connector", "stored-token");
  open();
  EXPECT_EQ(window().text("token_entry"), "stored-token");
  EXPECT_EQ(window().displayed_text("token_entry"), test::repeated(test::kBullet, 12)) << "every character as a bullet";
  EXPECT_EQ(window().text("server_entry"), "ws://stored.example/ws/connector");
  EXPECT_EQ(label("config_status_label"), test::kConfigured);

  click("show_token");
  EXPECT_TRUE(window().checked("show_token"));
  EXPECT_EQ(window().displayed_text("token_entry"), "stored-token");
  // The second click must mask the token again: the box switches both ways and does not just
  // reveal once.
  click("show_token");
  EXPECT_EQ(window().displayed_text("token_entry"), test::repeated(test::kBullet, 12));
}

// ---- Save ---------------------------------------------------------------------------------------

TEST_F(ConfigWindow, SaveStoresTrimmedFieldsAsExactlyThreeMembers) {
  struct Case {
    const char* name;
    std::string token, server;
    std::optional<Box> box;
    std::string stored_token, stored_server;  // empty: nothing stored
  };
  // Boxes are compared whole, by kind, title and text, so a right text under a wrong title or icon
  // kind fails too.
  const Box saved{BoxKind::information, "Success", "Configuration saved successfully!"};
  const Case cases[] = {
      {"trimmed", "  tok-1 \t", "  ws://saved.example/ws  ", saved, "tok-1", "ws://saved.example/ws"},
      {"empty server: the default", "tok-2", "   ", saved, "tok-2", default_server_url()},
      {"blank token", "   ", "ws://x/ws", Box{BoxKind::error, "Error", "Connector Token is required."}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The file of the previous case goes first; otherwise the blank token case would find one and
    // could not show that nothing was written. The error_code overload keeps a failed removal from
    // throwing.
    fs::remove(config_file(), ec);
    boxes_.shown.clear();
    // A new window for each case, opened after the removal, so that its configuration status
    // starts from an empty store. In the window of the case before, the label would already say
    // "Configured" and the check after the save would prove nothing.
    open();
    type("token_entry", c.token);
    type("server_entry", c.server);
    click("save_btn");
    EXPECT_EQ(last_box(), c.box);
    // The server, not the token, marks a case that stores nothing: a successful save has a server
    // in every case, if need be the default one.
    if (c.stored_server.empty()) {
      EXPECT_FALSE(fs::exists(config_file()));
      continue;
    }
    // Read back through a separate ConfigManager, so the values do not come from the objects the
    // window holds.
    ConfigManager stored;
    // The token is asked for under its plain name, although the file has only a
    // connector_token_encrypted member, so this also covers the way back from the encrypted form.
    EXPECT_EQ(stored.get("connector_token"), c.stored_token);
    EXPECT_EQ(stored.get("server_url"), c.stored_server);
    // The file is parsed directly as well, since the names of the members it really contains do
    // not show through get().
    const auto file = Json::parse(test::read_file(config_file()));
    std::vector<std::string> members;
    for (const auto& [key, value] : file.items()) members.push_back(key);
    // The vectors are compared by position, so a further member, a missing one or a changed order
    // fails. The expected order is not alphabetical, so Json has to keep the order of the file.
    EXPECT_EQ(members, (std::vector<std::string>{"server_url", "configured_at", "connector_token_encrypted"}));
    // Trimming and the default apply to what is stored and not to the field: in the second case
    // the field keeps its three blanks while the default URL goes into the file.
    EXPECT_EQ(window().text("server_entry"), c.server) << "the field stays as typed";
    EXPECT_EQ(label("config_status_label"), test::kConfigured) << "the status is refreshed";
  }
}

TEST_F(ConfigWindow, AFailedSaveSaysWhy) {
  // Opened while the data directory can still be used, so that the obstacle put there afterwards
  // is met by the save.
  open();
  // The data directory cannot be made: a file stands where it should be.
  fs::remove_all(data_dir());
  // A file of the same name stops the directory from being made even for an administrator or root,
  // whom a change of permissions might not stop.
  test::write_text(data_dir(), "not a folder");
  type("token_entry", "tok");
  click("save_btn");
  // ASSERT, not EXPECT: the lines below dereference the optional, which is empty when no box was
  // shown.
  ASSERT_TRUE(last_box());
  EXPECT_EQ(last_box()->title, "Error");
  // rfind with position 0 can only match at the very start, which makes this a prefix test. The
  // reason after the prefix is left open.
  EXPECT_EQ(last_box()->text.rfind("Failed to save configuration: ", 0), 0u) << last_box()->text;
}

// ---- Test connection ------------------------------------------------------------------------

// The service as the window meets it: the right key keeps the connection open, any other is
// refused with the close code for a refused token.
test::TestServer::Handler service_with_token(std::string token) {
  // The token is copied into the lambda, as the parameter is gone once this function returns. A
  // coroutine lambda reads its captures through the lambda object and not from its own frame, so
  // that object must stay alive for as long as a session runs.
  return [token](test::ServerSession& s) -> boost::asio::awaitable<void> {
    if (test::query_param(s.target(), "key") != token) {
      // 4001 lies in the range that WebSocket leaves to applications (4000 to 4999). The reason
      // sent here is the second line of the box expected for the wrong token.
      co_await s.close(4001, "Invalid connector token");
      co_return;
    }
    // What arrives is dropped; receiving only holds the session open until receive() yields a
    // false result, and then the handler ends.
    for (;;) {
      auto next = s.receive();  // named: GCC 12 mishandles co_await temporaries
      if (!co_await std::move(next)) break;
    }
  };
}

TEST_F(ConfigWindow, TestConnectionShowsTheVerdictAndTheButtonIsOffOnlyWhileItRuns) {
  test::TestServer service(service_with_token("window-token"));
  std::vector<bool> enabled_during;
  // A wrapper round the real connection test that first notes the state of the button. It has to
  // be in place before open(), which hands settings_ to the app. It refers to locals of this test,
  // so it must not be called after the test body ends.
  settings_.connection_test = [&](const std::string& url, const std::string& token) {
    enabled_during.push_back(window().enabled("test_btn"));
    return test_service_connection(url, token, {3s, 2s, 3s});
  };
  struct Case {
    const char* name;
    std::string token, server;
    Box box;
  };
  // A server field with a single blank counts as empty. Save would put the default URL in its
  // place, but here the missing field is reported.
  const Case cases[] = {
      {"right token", "window-token", service.url(),
       {BoxKind::information, "Success", "Connection successful!\n\nToken validated by server."}},
      {"wrong token", "other-token", service.url(), {BoxKind::error, "Failed", "Authentication failed:\nInvalid connector token"}},
      {"empty server: no default", "window-token", " ", {BoxKind::error, "Error", "Token and Server URL are required."}},
      {"empty token", "", service.url(), {BoxKind::error, "Error", "Token and Server URL are required."}},
  };
  // One window serves all the cases, so a button left disabled by one of them would show up in the
  // checks that follow.
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    type("token_entry", c.token);
    type("server_entry", c.server);
    click("test_btn");
    EXPECT_EQ(last_box(), c.box);
    EXPECT_TRUE(window().enabled("test_btn"));
  }
  type("token_entry", "window-token");
  // Nothing listens on this port, so the attempt ends at the connect step. Only the start of the
  // message is compared below, as the rest is the reason for the failure.
  type("server_entry", "ws://127.0.0.1:" + std::to_string(test::closed_port()) + "/ws/connector");
  click("test_btn");
  ASSERT_TRUE(last_box());
  EXPECT_EQ(last_box()->title, "Error");
  EXPECT_EQ(last_box()->text.rfind("Connection failed:\nconnect: ", 0), 0u) << last_box()->text;
  // Three entries for five clicks: the right token, the wrong token and the closed port. The two
  // cases with an empty field must be turned down before the connection test is called.
  EXPECT_EQ(enabled_during, (std::vector<bool>{false, false, false})) << "disabled while each real test ran";
  EXPECT_TRUE(window().enabled("test_btn"));
  // The wrong token counts as a session, because the service accepts the connection before it
  // closes it with 4001. The closed port never gets that far.
  EXPECT_EQ(service.sessions(), 2) << "the two tests with both fields reached the service";
  EXPECT_FALSE(fs::exists(config_file())) << "the test saves nothing";
}

// ---- Status display -------------------------------------------------------------------------

TEST_F(ConfigWindow, TheStatusLineFollowsTheInstanceStatusOnRefresh) {
  open();
  EXPECT_EQ(label("status_label"), test::kNotRunning);
  // The status files as a running connector writes them, naming this live process.
  struct Case {
    std::string status;
    std::string shown;
  };
  // The process named in the files is alive, so the connector counts as running whatever the
  // status word says. That is why even "stopped" must show "Running (disconnected)" and not "Not
  // Running".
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
  test::write_text(status_paths().status_file, R"({"pid": )" + std::to_string(platform::current_pid()) + "}");
  // The PID file from the last pass of the loop is still there, so the connector still counts as
  // running; the missing status must fall back to the disconnected line.
  click("refresh_btn");
  EXPECT_EQ(label("status_label"), "Connector: \u26A0\uFE0F Running (disconnected)");
  fs::remove(status_paths().pid_file);
  fs::remove(status_paths().status_file);
  click("refresh_btn");
  EXPECT_EQ(label("status_label"), test::kNotRunning);
}

TEST_F(ConfigWindow, TheServiceLineFollowsTheServiceManagerOnRefresh) {
  // Builds the lookup for a service that is installed: the info is filled in and the error text
  // stays empty.
  const auto installed = [](platform::ServiceState state, platform::ServiceStartType start) {
    platform::ServiceInfo info;
    info.state = state;
    info.start_type = start;
    return std::optional<ServiceLookup>(ServiceLookup{info, ""});
  };
  using platform::ServiceStartType;
  using platform::ServiceState;
  struct Case {
    // Four situations share this type: nullopt means the system has no service manager; a default
    // ServiceLookup, no such service; one with info, an installed service; one with only an error
    // text, a manager that could not be asked.
    std::optional<ServiceLookup> lookup;
    std::string shown;
  };
  // Only a running service gets the check mark; one that is still starting has the same sign as a
  // stopped one. A disabled service is shown as "(disabled)", without the word "start".
  const Case cases[] = {
      {installed(ServiceState::running, ServiceStartType::automatic_delayed),
       "Windows service: \u2705 Running (automatic, delayed start)"},
      {installed(ServiceState::stopped, ServiceStartType::manual),
       "Windows service: \u23F9\uFE0F Stopped (manual start)"},
      {installed(ServiceState::start_pending, ServiceStartType::automatic),
       "Windows service: \u23F9\uFE0F Starting (automatic start)"},
      {installed(ServiceState::stopped, ServiceStartType::disabled),
       "Windows service: \u23F9\uFE0F Stopped (disabled)"},
      {ServiceLookup{}, test::kServiceNotInstalled},
      {ServiceLookup{std::nullopt, "cannot open the service control manager: Access is denied. (5)"},
       "Windows service: \u274C Cannot be queried (cannot open the service control manager: Access is denied. (5))"},
  };
  open();
  // Measured while the service line is showing, since service_ begins as "not installed". The two
  // position checks at the end compare with this value.
  const int config_frame_top = window().rect("configuration_frame").y;
  for (const Case& c : cases) {
    // The lookup set in SetUp returns service_ as it stands at each call, so a new value reaches
    // the open window with the next refresh.
    service_ = c.lookup;
    click("refresh_btn");
    EXPECT_EQ(label("service_status_label"), c.shown);
  }

  // Where the system has no service manager, no line: the frames below move up by it.
  service_ = std::nullopt;
  click("refresh_btn");
  const auto texts = test::reading_order(window().texts());
  const auto service_lines =
      std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("Windows service"); });
  EXPECT_EQ(service_lines, 0);
  EXPECT_LT(window().rect("configuration_frame").y, config_frame_top);
  // The frame moves up, but no further than the bottom of the configuration status line, which is
  // now the last one above it.
  EXPECT_GE(window().rect("configuration_frame").y, window().rect("config_status_label").bottom());
  service_ = ServiceLookup{};
  click("refresh_btn");
  // Equal to the pixel, so hiding and showing the line must not let the layout drift.
  EXPECT_EQ(window().rect("configuration_frame").y, config_frame_top) << "and back once there is one";
}

// ---- Autostart --------------------------------------------------------------------------------

// The command of the log-on start entry, as the system keeps it; empty when there is none.
std::string autostart_command() {
#ifdef _WIN32
  wchar_t data[1024];
  // RegGetValueW takes and returns this size in bytes, not characters: 2048 for the 1024
  // characters of the buffer. A longer value makes the call fail, and the function then returns an
  // empty string.
  DWORD bytes = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"LanternmoorConnector",
                   RRF_RT_REG_SZ, nullptr, data, &bytes) != ERROR_SUCCESS)
    return {};
  // With a length of -1 the input is read up to its terminator, which RegGetValueW guarantees for
  // a string value, and n counts that terminator too. For "ab" n is 3, and the resize below brings
  // the result back to 2.
  const int n = WideCharToMultiByte(CP_UTF8, 0, data, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, data, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n) - 1);
  return out;
#else
  // Dereferenced without a check: SetUp has set XDG_CONFIG_HOME to a folder inside the temporary
  // directory, so the user's own autostart folder is not read.
  const auto entry = fs::path(*test::get_env("XDG_CONFIG_HOME")) / "autostart" / "LanternmoorConnector.desktop";
  const std::string text = fs::exists(entry) ? test::read_file(entry) : std::string();
  // The leading newline ties the match to the start of a line, so a key that merely ends in
  // "Exec=", such as TryExec, is passed over.
  const auto at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at + 1);
  // "\nExec=" is 6 characters long. In "A\nExec=x\n" at is 1 and end is 8, so one character is
  // taken from position 7: "x". Without a final newline end is npos, and substr stops at the end
  // of the text.
  return text.substr(at + 6, end - at - 6);
#endif
}

TEST_F(ConfigWindow, AutostartWritesTheEntryForTheConnectorFoundAndFollowsOneWrittenElsewhere) {
  // On Windows the entry lives in the registry of the real user, and the clicks below would
  // overwrite and then delete it, so a user who already has one is left alone.
  if (platform::autostart_value_exists(REGISTRY_VALUE_NAME)) GTEST_SKIP() << "this user already starts a connector at log-on";
  // The file only has to exist under the connector's name for the window to find it; this test
  // does not launch it.
  test::write_text(program("LanternmoorConnector"), "#!/bin/sh\n");
  open();
  click("autostart_cb");
  EXPECT_TRUE(window().checked("autostart_cb"));
  // The quotes keep a path with blanks together as one argument, apart from --tray.
  EXPECT_EQ(autostart_command(), "\"" + program("LanternmoorConnector").string() + "\" --tray");
  click("autostart_cb");
  EXPECT_FALSE(window().checked("autostart_cb"));
  EXPECT_FALSE(platform::autostart_value_exists(REGISTRY_VALUE_NAME));
  EXPECT_TRUE(boxes_.shown.empty());

  // Written elsewhere: seen after a refresh.
  platform::write_autostart_value(REGISTRY_VALUE_NAME, "\"elsewhere\" --tray");
  click("refresh_btn");
  EXPECT_TRUE(window().checked("autostart_cb"));
  // On Windows the value would outlive the test and start a command at the user's next log-on.
  platform::delete_autostart_value(REGISTRY_VALUE_NAME);
}

// ---- Launch -----------------------------------------------------------------------------------

TEST_F(ConfigWindow, LaunchRefusesWithoutConfigurationOrProgramAndBesideARunningConnector) {
  const auto configured = [] { test::save_configuration("ws://127.0.0.1:1/ws", "tok"); };
  // The status files of a connector running as this very process.
  const auto running = [&](const char* status) {
    // Both captures are copies, because the returned function is called only after running() has
    // returned and its parameter is gone.
    return [configured, status] {
      configured();
      write_pid_file();
      write_status_file(status);
    };
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Box box;
    std::string status_line;
  };
  // No case here creates the program file, yet the last two expect "Already Running". The launch
  // must therefore look for a running connector before it looks for the program.
  const Case cases[] = {
      {"no saved configuration", [] {}, {BoxKind::error, "Error", "Please save configuration first."}, test::kNotRunning},
      {"the program file is missing", configured, {BoxKind::error, "Error", "Connector executable not found."},
       test::kNotRunning},
      {"running and connected", running("connected"),
       {BoxKind::information, "Already Running", "Connector is already running and connected."},
       "Connector: \u2705 Connected"},
      {"running, not connected", running("connecting"),
       {BoxKind::information, "Already Running", "Connector is already running.\n\nCheck system tray for status."},
       "Connector: \U0001F504 Connecting..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(config_file(), ec);
    fs::remove(status_paths().pid_file, ec);
    fs::remove(status_paths().status_file, ec);
    open();  // before the files: the status line must be refreshed by the launch itself
    c.arrange();
    // Cleared just before the click, so that the count of one below covers this launch alone.
    boxes_.shown.clear();
    click("launch_btn");
    EXPECT_EQ(last_box(), c.box);
    EXPECT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(label("status_label"), c.status_line);
  }
}

// With the connector's service installed, the service is the connector: a tray beside it would
// be refused the machine lock. The configuration and a program file are there, so a launch
// would have shown a box of its own.
TEST_F(ConfigWindow, LaunchBesideAnInstalledServiceStartsNoTrayAndSaysHowTheServiceRuns) {
  test::save_configuration("ws://127.0.0.1:1/ws", "tok");
  test::write_text(program("LanternmoorConnector"), "not a program");
  using platform::ServiceStartType;
  using platform::ServiceState;
  struct Case {
    const char* name;
    ServiceState state;
    ServiceStartType start;
    std::string text;
  };
  // Shared by the services that can be started as they are. The disabled one has a text of its
  // own, because Windows refuses to start a service until its startup type is changed.
  const std::string how_to_start =
      "\n\nStart it in Services, or from a command prompt run as administrator:\nnet start LanternmoorConnector";
  const Case cases[] = {
      {"running", ServiceState::running, ServiceStartType::automatic_delayed,
       "Connector runs as the Windows service LanternmoorConnector.\n\nNo tray connector is started beside it."},
      {"starting", ServiceState::start_pending, ServiceStartType::automatic_delayed,
       "Connector is starting as the Windows service LanternmoorConnector.\n\nNo tray connector is started beside it."},
      {"stopped", ServiceState::stopped, ServiceStartType::manual,
       "Connector is installed as the Windows service LanternmoorConnector, which is stopped (manual start)." +
           how_to_start},
      {"stopped, automatic", ServiceState::stopped, ServiceStartType::automatic_delayed,
       "Connector is installed as the Windows service LanternmoorConnector, which is stopped (automatic, delayed "
       "start)." + how_to_start},
      {"disabled", ServiceState::stopped, ServiceStartType::disabled,
       "Connector is installed as the Windows service LanternmoorConnector, which is disabled.\n\nSet its startup "
       "type to Automatic in Services, then start it there or from a command prompt run as administrator:\nnet "
       "start LanternmoorConnector"},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ServiceInfo info;
    info.state = c.state;
    info.start_type = c.start;
    service_ = ServiceLookup{info, ""};
    boxes_.shown.clear();
    click("launch_btn");
    // Comparing the whole list also rules out a second box, such as one from a tray launch that
    // went ahead after all.
    EXPECT_EQ(boxes_.shown, (std::vector<Box>{{BoxKind::information, "Windows Service", c.text}}));
    // The expected line comes from service_status_line() itself, so this shows only that the label
    // was brought up to date; the wording is pinned down in the test of the service line.
    EXPECT_EQ(label("service_status_label"), service_status_line(service_)) << "the status is refreshed";
  }

  // The manager cannot be asked: the launch goes on as without a service.
  service_ = ServiceLookup{std::nullopt, "cannot open the service control manager"};
  boxes_.shown.clear();
  click("launch_btn");
  ASSERT_EQ(boxes_.shown.size(), 1u);
  // Exactly one box, and not the one about the service: the launch went past the failed lookup and
  // ended in a message of its own.
  EXPECT_NE(boxes_.shown.front().title, "Windows Service");
}

}  // namespace
}  // namespace lmc
