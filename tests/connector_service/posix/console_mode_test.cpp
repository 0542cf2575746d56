// Console mode: its banner, its refusal, and a real run of the connector program against a
// loopback service, ended by Ctrl+C.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "app/constants.h"
#include "support/websocket_test_server.h"
#include "connector_service/console_mode.h"
#include "local_state/config_manager.h"
#include "local_state/status_files.h"
#include "support/child_process.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

// Splits at each '\n' and keeps what follows the last one, so "a\n" gives {"a", ""} and an empty
// text gives {""}. The extra empty entry is how a caller can tell that the last line was ended.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// The example URL has 38 characters, so the server line gets seven spaces of fill before its
// closing " |".
TEST(ConsoleBanner, IsPrintedByteForByte) {
  EXPECT_EQ(console_banner("wss://connect.example.com/ws/connector"),
            "\n"
            "+---------------------------------------------------------------+\n"
            "|           Lanternmoor Connector v3.3.0                       |\n"
            "|           Hollowmereworkshops                                 |\n"
            "+---------------------------------------------------------------+\n"
            "|  Mode: Console (Press Ctrl+C to stop)                         |\n"
            "|  Server: wss://connect.example.com/ws/connector        |\n"
            "+---------------------------------------------------------------+\n"
            "    \n");
}

// The 58 columns are 11 for "|  Server: ", 45 for the URL and 2 for " |". A shorter URL is padded
// with spaces and a longer one is cut.
TEST(ConsoleBanner, ServerLineIsFiftyEightColumnsWhateverTheUrl) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const std::string long_url = "wss://a-rather-long-host-name.example.com/ws/connector?org=12345";
  // 60 bytes but 59 characters. The cut counts characters, so 45 of them take 46 bytes here; a cut
  // by bytes would lose one 'p', and could split a character that stood at the limit.
  const std::string accented = "wss://h\xC3\xB4te.example/" + std::string(40, 'p');  // one two-byte character
  for (const Case& c : {Case{"ws://h", "ws://h" + std::string(39, ' ')}, Case{long_url, long_url.substr(0, 45)},
                        Case{std::string(45, 'u'), std::string(45, 'u')},
                        Case{accented, accented.substr(0, 46)}}) {
    const auto lines = lines_of(console_banner(c.url));
    // The banner starts with a line end, so entry 0 is empty, the title is entry 2 and the server
    // line entry 6. Entry 9 is the empty rest after the final line end.
    ASSERT_EQ(lines.size(), 10u) << "nine lines, the last ended";
    EXPECT_EQ(lines[6], "|  Server: " + c.shown + " |") << c.url;
    EXPECT_EQ(lines[2].size(), 64u);
  }
}

TEST(ConsoleMode, RefusesWithoutAConfigurationAndWritesNoFiles) {
  test::TempDataDir dir;
  test::ChildRun run;
  run.program = LMC_CONNECTOR_EXE;
  run.args = {"--console"};
  // Points the child at the empty temporary directory; a configuration of the machine running the
  // tests would otherwise let console mode start.
  run.env = {{"PROGRAMDATA", dir.program_data().string()}};
  const auto r = test::run_child(run);
  ASSERT_TRUE(r.started) << r.out;
  // The refusal counts as an orderly end, so only the printed text tells it from a run that was
  // stopped.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Connector not configured. Run with --configure first.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Lanternmoor Connector v"), std::string::npos) << "no banner";
  EXPECT_FALSE(std::filesystem::exists(dir.data_dir() / "connector.pid"));
  EXPECT_FALSE(std::filesystem::exists(dir.data_dir() / "connector.status"));
}

// Gives the "status" member of connector.status, or "" when the text cannot be parsed or lacks the
// member. That makes it usable for polling while the connector has yet to write the file.
std::string status_in(const std::filesystem::path& data_dir) {
  try {
    return Json::parse(test::read_file(data_dir / "connector.status")).at("status").get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

TEST(ConsoleMode, RunsUntilCtrlCThenClosesNormallyAndLeavesAStoppedRecord) {
  test::TempDataDir dir;
  // Atomic because the server's handler sets both while the test body polls them.
  std::atomic<int> close_code{0};
  std::atomic<bool> replied{false};
  test::TestServer server([&](test::ServerSession& s) -> asio::awaitable<void> {
    co_await s.send(R"({"action": "ping", "id": 1})");
    auto reply = co_await s.receive();
    // The match includes the space after the colon, so a reply serialised without it would not
    // count.
    replied = reply.has_value() && reply->find("\"pong\": true") != std::string::npos;
    // Goes on receiving until the connection ends, since the close code is read only after that.
    // Returning after the pong would end the exchange from this side and hide how the connector
    // closes.
    for (;;) {
      auto message = co_await s.receive();
      if (!message) break;
    }
    close_code = s.close_code();
  });
  {
    // The configuration is saved in this process and read by the child, which is given no
    // environment of its own and inherits this one. The manager goes out of scope before the child
    // starts.
    ConfigManager config;
    config.save_config(Json{{"connector_token", "console-token"}, {"server_url", server.url()},
                            {"configured_at", "2026-01-01T00:00:00"}});
  }

  const auto out_path = dir.program_data() / "stdout.txt";
  // Files need no reader while the child runs, and the log can be shown in a failure message while
  // the child is still alive.
  FILE* out = std::fopen(out_path.c_str(), "w");
  FILE* err = std::fopen((dir.program_data() / "stderr.txt").c_str(), "w");
  ASSERT_TRUE(out && err);
  asio::io_context io;
  bp::process child(io, LMC_CONNECTOR_EXE, {"--console"}, bp::process_stdio{nullptr, out, err});
  // The child holds its own copies of both descriptors, so the ones here can go as soon as it has
  // started.
  std::fclose(out);
  std::fclose(err);

  // Both conditions matter: the pong shows that messages are served, the status file that the
  // connection was recorded. Interrupting earlier would test a connector that is still starting.
  ASSERT_TRUE(test::wait_until([&] { return replied && status_in(dir.data_dir()) == "connected"; },
                               std::chrono::seconds(60)))
      << test::read_file(dir.program_data() / "stderr.txt");
  // Sends SIGINT, the signal a terminal sends for Ctrl+C.
  child.interrupt();
  // running() also collects the exit status, so exit_code() is read only after it has returned
  // false.
  ASSERT_TRUE(test::wait_until([&] { return !child.running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(child.exit_code(), 0);

  const std::string printed = test::read_file(out_path);
  EXPECT_NE(printed.find(console_banner(server.url())), std::string::npos) << printed;
  // Guards the subtraction below: with fewer than 10 characters the unsigned result would wrap
  // round and substr would throw. "\nStopped.\n" is exactly 10 long.
  ASSERT_GE(printed.size(), 10u);
  EXPECT_EQ(printed.substr(printed.size() - 10), "\nStopped.\n");
  // The server may notice the close a little after the child has gone, so the code is waited for;
  // 0 means not yet set.
  EXPECT_TRUE(test::wait_until([&] { return close_code != 0; }));
  EXPECT_EQ(close_code, 1000) << "closed with a normal closing handshake";
  EXPECT_EQ(status_in(dir.data_dir()), "stopped");
  // The pid file outlives the process and holds the bare number, with no line end.
  EXPECT_EQ(test::read_file(dir.data_dir() / "connector.pid"), std::to_string(child.id()));
  const std::string log = test::read_file(dir.program_data() / "stderr.txt");
  EXPECT_EQ(log.find(" - ERROR - "), std::string::npos) << log;
  EXPECT_EQ(log.find(" - WARNING - "), std::string::npos) << log;
}

}  // namespace
}  // namespace lmc

namespace lmc {
namespace {

// The configuration program has one job, the window: without a display it says why and fails.
TEST(ConfigurationProgram, WithoutADisplaySaysWhyAndFails) {
  test::TempDataDir dir;
  test::ChildRun run;
  run.program = LMC_CONFIG_EXE;
  // All three variables are cleared, because the platform choice alone could let Qt start without
  // a display, as "offscreen" does.
  run.env = {{"PROGRAMDATA", dir.program_data().string()}, {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}};
  const auto r = test::run_child(run);
  ASSERT_TRUE(r.started) << r.out;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("The configuration window cannot open: "), std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.data_dir() / "connector.log")) << "the start-up ran first";
}

}  // namespace
}  // namespace lmc
