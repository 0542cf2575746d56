// The connector program as users and other programs start it: a real child process with its
// own data directory and configuration folder, fed on standard input, judged by its outputs,
// its exit status and the files it leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/constants.h"
#include "local_state/config_manager.h"
#include "support/child_process.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every start here runs without a display.
const std::string kTrayNote =
    "Warning: the tray-icon and image-drawing facilities are not available (no display (DISPLAY is not set)). "
    "Tray mode disabled.\n";
// Part of a log line, without its timestamp, so tests look for it as a substring.
const std::string kNoTray = "ERROR - Tray mode is not available: the tray-icon and image-drawing facilities are not installed";
const std::string kLockTaken = "WARNING - Could not acquire single-instance lock - another instance may be running";

// What a start reported on both outputs. Tray mode takes the machine's one lock before it
// finds the tray missing; a tray test of the real program may hold that lock meanwhile, and
// the refusal then shows that tray mode was entered just as well.
std::string reported(const std::string& out, const std::string& err) {
  std::string text = out + err;
  // Adding the text that tray tests look for lets one HasSubstr check accept both outcomes.
  if (err.find(kLockTaken) != std::string::npos) text += kNoTray;
  return text;
}
const std::string kUsage =
    "usage: LanternmoorConnector [-h] [--configure] [--configure-gui] [--console] [--tray] [--debug] [--status] "
    "[--enable-autostart] [--disable-autostart] [--check]";

// Replaces the file whole and byte for byte. A failed ASSERT leaves only this helper, so the
// calling test goes on.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << p;
}

// A machine of its own for one run or a few: PROGRAMDATA (also set in this process, so the
// core's ConfigManager reads the same files) and a home with its configuration folder.
class Sandbox {
 public:
  Sandbox() {
    // Creates the home folder along the way. The autostart folder below it is left for the program
    // to make.
    fs::create_directories(config_home());
  }
  fs::path root() const { return data_.program_data(); }
  fs::path data_dir() const { return data_.data_dir(); }
  fs::path config_file() const { return data_dir() / "connector_config.json"; }
  fs::path config_home() const { return root() / "home" / ".config"; }
  fs::path autostart_entry() const { return config_home() / "autostart" / "LanternmoorConnector.desktop"; }

  // Runs the program once and waits for it. A failed start or a timeout is recorded as a test
  // failure, but the result is still returned, so the caller's own checks run too.
  test::ChildResult run(std::vector<std::string> args, std::string input = {},
                        std::map<std::string, std::optional<std::string>> env = {}) const {
    test::ChildRun r;
    r.program = LMC_CONNECTOR_EXE;
    r.args = std::move(args);
    r.stdin_text = std::move(input);
    // An entry of nullopt keeps the variable out of the child, whatever the test's own environment
    // holds. Without that, a developer's display would change the start-up note and the tray
    // results.
    r.env = {{"PROGRAMDATA", root().string()},
             {"HOME", (root() / "home").string()},
             {"XDG_CONFIG_HOME", config_home().string()},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"QT_QPA_PLATFORM", std::nullopt}};
    // Applied last, so a test can replace a single variable such as PROGRAMDATA and keep the
    // sandbox's values for the rest.
    for (auto& [k, v] : env) r.env[k] = v;
    auto result = test::run_child(r);
    EXPECT_TRUE(result.started) << result.out;
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // A configuration saved the way an administrator does it.
  void configure(const std::string& token = "tok-1", const std::string& url = "wss://peer.test/ws/connector") const {
    // The two lines answer the token prompt and then the server prompt, in that order.
    auto r = run({"--configure"}, token + "\n" + url + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::exists(config_file()));
  }

 private:
  test::TempDataDir data_;
};

// Standard output after the start-up note that every start prints while the tray is missing
// (here: no display; in a build without the toolkit the note names the missing module instead).
std::string body(const test::ChildResult& r) {
#ifdef LMC_GUI_MODULE
  // With the GUI module built in, the reason is known exactly, so the whole note is compared. The
  // check below holds for both builds.
  EXPECT_THAT(r.out, StartsWith(kTrayNote));
#endif
  const std::string prefix = "Warning: the tray-icon and image-drawing facilities are not available (";
  EXPECT_THAT(r.out, StartsWith(prefix));
  // Without the note the whole output is returned, so the caller's comparison shows what was
  // really printed instead of losing its first line.
  if (r.out.rfind(prefix, 0) != 0) return r.out;
  // The note is one line, so the body starts after the first line feed. If there is none, npos + 1
  // wraps to 0 and the text stays whole.
  return r.out.substr(r.out.find('\n') + 1);
}

// The help as the program itself prints it, for tests that need its exact length and text.
std::string help_body(const Sandbox& box) { return body(box.run({"--help"})); }

TEST(CommandLine, HelpAndUsageErrorsEndWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string fragment;  // in the help on stdout (0) or in the error on stderr (2)
  };
  // An abbreviation has to fit one option: --he fits only --help, while --con fits --configure,
  // --configure-gui and --console, and --d fits --debug and --disable-autostart. An empty argument
  // counts as positional, and --help wins over an action beside it.
  const Case cases[] = {
      {{"--help"}, 0, kUsage},
      {{"-h"}, 0, "Configure the connector (CLI)"},
      {{"--he"}, 0, "Disable auto-start with Windows"},
      {{"--status", "--help"}, 0, "Check connector status"},
      {{"--bogus"}, 2, "unrecognised option '--bogus'"},
      {{"-x"}, 2, "unrecognised option '-x'"},
      {{"--con"}, 2, "ambiguous"},
      {{"--c"}, 2, "ambiguous"},
      {{"--d"}, 2, "ambiguous"},
      {{"--status=yes"}, 2, "does not take any arguments"},
      {{"--tray=1"}, 2, "does not take any arguments"},
      {{"extra"}, 2, "positional"},
      {{"--status", "now"}, 2, "positional"},
      {{""}, 2, "positional"},
  };
  // One sandbox serves all cases, since neither help nor a usage error runs an action that could
  // leave files behind.
  Sandbox box;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = box.run(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    if (c.status == 0) {
      EXPECT_THAT(body(r), AllOf(StartsWith(kUsage + "\n"), HasSubstr(c.fragment)));
    } else {
      // Usage line and error line on stderr, and no action ran.
      EXPECT_THAT(r.err, AllOf(StartsWith(kUsage + "\nLanternmoorConnector: error: "), HasSubstr(c.fragment)));
      // body() still demands the tray note, so the note comes out even when the arguments are
      // refused.
      EXPECT_EQ(body(r), "");
    }
  }
}

TEST(CommandLine, HelpListsTheHelpOptionFirstThenTheOptionsInOrder) {
  Sandbox box;
  const auto help = help_body(box);
  const std::string head = kUsage + "\n\nLanternmoor Connector\n\noptions:\n";
  ASSERT_THAT(help, StartsWith(head));
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"-h [ --help ]", "show this help message and exit"},
      {"--configure", "Configure the connector (CLI)"},
      {"--configure-gui", "Open configuration GUI"},
      {"--console", "Run in console mode"},
      {"--tray", "Run in system tray"},
      {"--debug", "Show console window for debugging"},
      {"--status", "Check connector status"},
      {"--enable-autostart", "Enable auto-start with Windows"},
      {"--disable-autostart", "Disable auto-start with Windows"},
      {"--check", "Check set-up and connection, and say what to fix"},
  };
  // Each entry takes exactly one line, so reading line by line checks the order as well as the
  // text.
  std::istringstream lines(help.substr(head.size()));
  std::string line;
  for (const auto& [option, text] : entries) {
    ASSERT_TRUE(std::getline(lines, line)) << "no entry for " << option;
    // The space after the option keeps --configure from matching the line of --configure-gui. The
    // width of the gap before the text is left open.
    EXPECT_THAT(line, AllOf(StartsWith("  " + option + " "), ::testing::EndsWith(" " + text)));
  }
  // Even an empty extra line would make getline succeed and fail this check.
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

TEST(CommandLine, UniquePrefixesSelectTheirOptionAndExactNamesWin) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string fragment;
  };
  // --configure is also the start of --configure-gui, yet the exact name wins, while --configure-g
  // can only mean the longer one. The single line feed given to --configure is a blank token,
  // which ends that run without a save.
  const Case cases[] = {
      {{"--stat"}, "", "Configuration: \xE2\x9C\x97 Not configured\n"},
      {{"--configure"}, "\n", "Lanternmoor Connector Configuration"},
      {{"--configure-g"}, "", "The configuration window is not available: no display (DISPLAY is not set).\n"},
      {{"--configure-gui"}, "", "The configuration window is not available: no display (DISPLAY is not set).\n"},
      {{"--t"}, "", kNoTray},
      {{"--en"}, "", "Auto-start enabled successfully\n"},
      {{"--di"}, "", "Auto-start disabled successfully\n"},
      {{"--cons"}, "", "Connector not configured. Run with --configure first."},
      {{"--s"}, "", "Configuration: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh sandbox for each case keeps an autostart entry or a configuration from showing up in
    // the next one.
    Sandbox box;
    const auto r = box.run(c.args, c.input);
    // A missing tray, window or configuration is told in the output only; the exit status stays 0.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(reported(body(r), r.err), HasSubstr(c.fragment));
  }
}

// The Windows service's options are accepted but not listed (the help test above sees every
// entry); here, without that service manager, each says what runs the connector instead.
TEST(CommandLine, ServiceOptionsSayWhatRunsTheConnectorOnThisSystem) {
  for (const auto& args : {std::vector<std::string>{"--run-service"}, std::vector<std::string>{"--r"},
                           std::vector<std::string>{"--install-service"}, std::vector<std::string>{"--uninstall-s"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Sandbox box;
    const auto r = box.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, AllOf(StartsWith("Error: "), HasSubstr("there is no Windows service control manager on this "
                                                              "system; on Linux the lanternmoor-connector systemd unit")));
  }
}

TEST(CommandLine, TheFirstActionInPrecedenceRunsAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
    std::string not_shown;
  };
  // Wherever two actions compete, the losing one is written first, so a program that obeyed the
  // order on the command line would fail. --debug is no action and leaves the choice to the
  // others, and repeating an option is allowed.
  const Case cases[] = {
      {{"--status", "--console"}, "Connector not configured. Run with --configure first.", "Configuration:"},
      {{"--debug", "--console"}, "Connector not configured. Run with --configure first.", "usage:"},
      {{"--console", "--configure-gui"}, "The configuration window is not available", "Connector not configured"},
      {{"--status", "--tray"}, kNoTray, "Configuration:"},
      {{"--disable-autostart", "--status"}, "Configuration: ", "Auto-start disabled"},
      {{"--disable-autostart", "--enable-autostart"}, "Auto-start enabled successfully", "disabled"},
      {{"--status", "--status", "--stat"}, "Auto-start: ", "usage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Sandbox box;
    const auto r = box.run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto out = body(r);
    EXPECT_THAT(reported(out, r.err), HasSubstr(c.shown));
    // Only standard output is searched, so log lines on stderr cannot trip this check.
    EXPECT_THAT(out, Not(HasSubstr(c.not_shown)));
  }
  // Enable wins over disable, and the entry really is there afterwards.
  Sandbox box;
  // Here enable is written first. A program that ran both in turn would remove the entry again.
  box.run({"--enable-autostart", "--disable-autostart"});
  EXPECT_TRUE(fs::exists(box.autostart_entry()));
}

TEST(CommandLine, BareStartWithoutTrayPrintsHelpAndHowToGetTheTray) {
  Sandbox box;
  const auto help = help_body(box);
  // --debug alone, repeated or abbreviated, selects no action and so counts as a bare start.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--debug"},
                           std::vector<std::string>{"--deb", "--debug"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = box.run(args);
    EXPECT_EQ(r.exit_code, 0);
    const auto out = body(r);
    // This has to stop the test on failure: the substr below relies on the output being longer
    // than the help.
    ASSERT_THAT(out, StartsWith(help + "\n"));
    const auto note = out.substr(help.size() + 1);
    // MatchesRegex covers the whole text, so the note is exactly two lines, the second indented by
    // exactly two spaces.
    EXPECT_THAT(note, ::testing::MatchesRegex("Tray mode needs the tray-icon and image-drawing facilities[^\n]*\n"
                                              "  [^ \n][^\n]*\n"));
  }
}

TEST(Configure, SavesTheTrimmedTokenAndUrlAndSaysWhere) {
  Sandbox box;
  // An older file with a member of its own: the save replaces the file whole.
  fs::create_directories(box.data_dir());
  write_file(box.config_file(), R"({"server_url": "wss://old.test/", "legacy_member": true})");
  // Blanks, tabs and the carriage return of a CRLF line end surround both answers, and none of
  // them may reach the stored values.
  const auto r = box.run({"--configure"}, "  tok-123 \t\r\n\t wss://example.test/ws/connector  \n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string frame = "+---------------------------------------------------------------+";
  // Piped input is not echoed, so the server prompt follows the token prompt on the same line.
  const std::string expected =
      "\n" + frame + "\n" +
      "|           Lanternmoor Connector Configuration                 |\n"
      "|           v3.3.0                                              |\n" +
      frame + "\n" +
      "    \n"
      "Enter your Connector Token from Lanternmoor:\n"
      "  (Admin Panel \xE2\x86\x92 Organization \xE2\x86\x92 Connector Token)\n"
      "\n"
      "Connector Token: "
      "Server URL [" + default_server_url() + "]: "
      "\n\xE2\x9C\x93 Configuration saved!\n"
      "  Config location: " + box.config_file().string() + "\n"
      "\nYou can now run the connector in tray mode or console mode.\n";
  EXPECT_EQ(body(r), expected);
  EXPECT_THAT(r.err, HasSubstr(" - INFO - Configuration saved\n"));
  // The same log line goes to stderr and to the log file in the data directory.
  EXPECT_THAT(test::read_file(box.data_dir() / "connector.log"), HasSubstr(" - INFO - Configuration saved"));

  const auto stored = test::read_file(box.config_file());
  // The token must not stand in the file as plain text. ConfigManager below can still read it,
  // because it finds the same data directory, and with it the key file, through PROGRAMDATA.
  EXPECT_THAT(stored, Not(HasSubstr("tok-123")));
  // Created only after the run, so it reads what the program has just saved.
  const ConfigManager cm;
  EXPECT_EQ(cm.get("connector_token"), "tok-123");
  EXPECT_EQ(cm.get("server_url"), "wss://example.test/ws/connector");
  // Local form without a zone suffix. The fraction is either six digits or absent, so
  // 2026-01-01T00:00:00 passes too.
  EXPECT_TRUE(std::regex_match(cm.get("configured_at").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")))
      << cm.get("configured_at");
  const Json file = Json::parse(stored);
  std::vector<std::string> members;
  for (auto it = file.begin(); it != file.end(); ++it) members.push_back(it.key());
  // ElementsAre fixes the set and the order: the older file's own member is gone, and the token
  // appears only under its encrypted name.
  EXPECT_THAT(members, ::testing::ElementsAre("server_url", "configured_at", "connector_token_encrypted"));
}

TEST(Configure, AnEmptyServerLineStoresTheDefaultUrl) {
  Sandbox box;
  // The three blanks are trimmed to nothing, which counts as accepting the default shown in the
  // prompt.
  box.configure("tok-2", "   ");
  EXPECT_EQ(ConfigManager().get("server_url"), default_server_url());
}

TEST(Configure, ABlankTokenSavesNothingAndLeavesTheFileAlone) {
  // In the third input a URL follows the blank token. It must not be taken as the token, nor be
  // saved.
  for (const std::string input : {"\n", "  \t \r\n", "\nwss://never.test/\n"}) {
    SCOPED_TRACE(::testing::PrintToString(input));
    for (const bool existing : {false, true}) {
      Sandbox box;
      if (existing) box.configure("old-token", "wss://old.test/ws/connector");
      const auto before = existing ? test::read_file(box.config_file()) : "";
      const auto r = box.run({"--configure"}, input);
      // A blank token is an answer the program turns down, with status 0, unlike input that breaks
      // off, which ends with 1.
      EXPECT_EQ(r.exit_code, 0);
      // Ending right after the token prompt shows that the server prompt was never reached.
      EXPECT_THAT(body(r), ::testing::EndsWith("Connector Token: Error: Token is required.\n"));
      if (existing) {
        EXPECT_EQ(test::read_file(box.config_file()), before);
      } else {
        EXPECT_FALSE(fs::exists(box.config_file()));
      }
    }
  }
}

TEST(Configure, InputThatEndsOrIsNoTextFailsAndSavesNothing) {
  // The second input gets past the token and fails one prompt later. In the third, the line ends
  // in the middle of a UTF-8 sequence; in the fourth, the bad byte is in the URL, so both answers
  // are checked.
  const std::pair<std::string, std::string> cases[] = {
      {"", "end of input"},       // at the token prompt
      {"tok-3\n", "end of input"},  // at the server prompt
      // Stored, such a token would count as saved yet never decrypt at the next start.
      {"tok-\xC3\n\n", "not UTF-8"},
      {"tok-3\nwss://\xFF.test/\n", "not UTF-8"},
  };
  for (const auto& [input, reason] : cases) {
    SCOPED_TRACE(::testing::PrintToString(input));
    for (const bool existing : {false, true}) {
      Sandbox box;
      if (existing) box.configure();
      const auto before = existing ? test::read_file(box.config_file()) : "";
      const auto r = box.run({"--configure"}, input);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(r.err, HasSubstr(reason));
      EXPECT_THAT(r.out, Not(HasSubstr("Configuration saved")));
      if (existing) {
        // Comparing the whole content also catches a save that was begun and then given up.
        EXPECT_EQ(test::read_file(box.config_file()), before);
      } else {
        EXPECT_FALSE(fs::exists(box.config_file()));
      }
    }
  }
}

TEST(Configure, ALastLineWithoutLineEndStillCounts) {
  Sandbox box;
  // Text before the end of input is an answer even without a line feed. Only an end with nothing
  // before it, as after "tok-3\n", is an error.
  const auto r = box.run({"--configure"}, "tok-4\nwss://eof.test/ws/connector");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ConfigManager().get("server_url"), "wss://eof.test/ws/connector");
}

TEST(Configure, AFailedSaveReportsAndLeavesTheFileAsItWas) {
  Sandbox box;
  box.configure();
  // Taken before the key is replaced, while the configuration is still the good one.
  const auto before = test::read_file(box.config_file());
  // The key file cannot be read or created where a folder stands in its place.
  fs::remove(box.data_dir() / ".key");
  // The file has to be removed first, since a folder cannot be created over it.
  fs::create_directory(box.data_dir() / ".key");
  // The new token needs the key to be encrypted, so the save has to fail before the old
  // configuration is touched.
  const auto r = box.run({"--configure"}, "tok-5\n\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: "));
  EXPECT_THAT(r.out, Not(HasSubstr("Configuration saved")));
  EXPECT_EQ(test::read_file(box.config_file()), before);
}

// Without a policy file the report is what it always was; with one, a line says so.
TEST(Status, ReportsConfigurationAutostartAndSitePolicy) {
  const std::string not_configured = "Configuration: \xE2\x9C\x97 Not configured\n";
  {
    Sandbox box;
    const auto r = box.run({"--status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(body(r), not_configured + "Auto-start: \xE2\x9C\x97 Disabled\n");
    EXPECT_FALSE(fs::exists(box.data_dir() / ".key"));  // a missing file creates nothing
  }
  {
    Sandbox box;
    box.configure();
    ASSERT_EQ(box.run({"--enable-autostart"}).exit_code, 0);
    const auto r = box.run({"--status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(body(r), "Configuration: \xE2\x9C\x93 Configured\nAuto-start: \xE2\x9C\x93 Enabled\n");
  }
  {
    // A key file from another machine: the stored token no longer decrypts.
    Sandbox box;
    box.configure();
    write_file(box.data_dir() / ".key", "0123456789abcdef");
    const auto r = box.run({"--status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(body(r), not_configured + "Auto-start: \xE2\x9C\x97 Disabled\n");
    EXPECT_THAT(r.err, HasSubstr(" - ERROR - Failed to load config: "));
  }
  {
    // A policy that applies, and one that would stop the start.
    Sandbox box;
    box.configure();
    const auto policy = box.data_dir() / "policy.json";
    write_file(policy, R"({"allowed_servers": ["db1"]})");
    auto r = box.run({"--status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(body(r), ::testing::EndsWith("Site policy: \xE2\x9C\x93 " + policy.string() + "\n"));
    write_file(policy, "{\"allowed_servers\": [\"db1\"],\n \"denied\": []}");
    r = box.run({"--status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(body(r), ::testing::EndsWith("Site policy: \xE2\x9C\x97 " + policy.string() +
                                             ", line 2: unknown key \"denied\" (the keys are allowed_servers, "
                                             "allowed_actions, denied_actions, max_reply_bytes, audit, metrics) "
                                             "(the connector does not start)\n"));
  }
}

TEST(Autostart, EnableWritesTheQuotedProgramPathThenTrayAndDisableRemovesIt) {
  Sandbox box;
  auto r = box.run({"--enable-autostart"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(body(r), "Auto-start enabled successfully\n");
  // The entry holds the resolved absolute path, so symbolic links in the build path have to be
  // resolved here as well.
  const auto exe = fs::canonical(LMC_CONNECTOR_EXE).string();
  EXPECT_THAT(r.err, HasSubstr(" - INFO - Auto-start enabled: " + exe));
  ASSERT_TRUE(fs::exists(box.autostart_entry()));
  // The line feeds at both ends demand a complete line. The quotes enclose the path alone, so a
  // path with spaces stays one word and --tray remains a separate argument.
  EXPECT_THAT(test::read_file(box.autostart_entry()), HasSubstr("\nExec=\"" + exe + "\" --tray\n"));

  for (int i = 0; i < 2; ++i) {  // the second time there is nothing left to delete
    SCOPED_TRACE(i);
    r = box.run({"--disable-autostart"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(body(r), "Auto-start disabled successfully\n");
    EXPECT_FALSE(fs::exists(box.autostart_entry()));
  }
}

TEST(Autostart, AStoreThatCannotBeUsedIsReportedAsFailure) {
  for (const auto& [option, line] : {std::pair<std::string, std::string>{"--enable-autostart", "Failed to enable auto-start\n"},
                                     {"--disable-autostart", "Failed to disable auto-start\n"}}) {
    SCOPED_TRACE(option);
    Sandbox box;
    // Like a missing Run key: the configuration folder is opened, never created.
    const auto r = box.run({option}, "", {{"XDG_CONFIG_HOME", (box.root() / "no-such-folder").string()}});
    // The failure is told in the text and the log, not in the exit status.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(body(r), line);
    EXPECT_THAT(r.err, HasSubstr(" - ERROR - Failed to set auto-start: "));
  }
}

TEST(StartUp, ADataDirectoryOrLogThatCannotBeMadeEndsTheProgram) {
  {
    Sandbox box;
    write_file(box.root() / "plain-file", "x");
    // The data directory would have to be created below a regular file, which the system refuses.
    const auto r = box.run({"--status"}, "", {{"PROGRAMDATA", (box.root() / "plain-file").string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Not a directory"));
    // The tray note is printed before the failure, and the status report never follows.
    EXPECT_EQ(body(r), "");
  }
  {
    Sandbox box;
    // A folder with the log's name makes the data directory usable but the log file impossible to
    // open.
    fs::create_directories(box.data_dir() / "connector.log");
    const auto r = box.run({"--status"});
    EXPECT_EQ(r.exit_code, 1);
    // The message names the file, so the user can see what stands in the way.
    EXPECT_THAT(r.err, HasSubstr("connector.log"));
    EXPECT_EQ(body(r), "");
  }
}

}  // namespace
}  // namespace lmc
