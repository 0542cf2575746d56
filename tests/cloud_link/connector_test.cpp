// The connector against a real WebSocket server on loopback, with intervals in milliseconds
// and a recording database.
#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "app/log.h"
#include "wire/buffer.h"
#include "cloud_link/connector_test_support.h"
#include "support/websocket_test_server.h"
#include "local_state/status_files.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using test::ConnectorFixture;
using test::ConnectorRunner;
using test::LogCapture;
using test::kEchoQuery;
using test::lines_starting;
using test::read_until_closed;
using test::RecordingDatabase;
using test::request;
using test::ServerSession;
using test::status_on_disk;
using test::TestServer;
using test::wait_until;

// The statuses written, in order, with the connected flag at the moment of each write.
class StatusRecorder {
 public:
  // The callback keeps this recorder's address, so the recorder must outlive the connector that
  // uses the settings, and attach() has to come before the connector is built from them. It runs
  // on whichever thread writes the status, hence the lock around the list.
  void attach(ConnectorSettings& s) {
    s.on_status_written = [this](std::string_view status) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A status written before watch() finds null here and is recorded as not connected. Reading
      // the atomic once into a local makes the null check and the call below use the same pointer.
      const LanternmoorConnector* c = connector_;
      entries_.emplace_back(std::string(status), c != nullptr && c->connected());
    };
  }
  // Separate from attach() because the settings must carry the callback before there is a
  // connector to point at.
  void watch(const LanternmoorConnector& c) { connector_ = &c; }
  // Returns a copy made under the lock, so a test can walk through it while the loop thread goes
  // on adding entries.
  std::vector<std::string> statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }
  std::vector<std::pair<std::string, bool>> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<const LanternmoorConnector*> connector_{nullptr};
  std::vector<std::pair<std::string, bool>> entries_;
};

// The delay counts of the log lines that announce a wait ("Retrying in 5 seconds..."),
// tagged R (retrying) or C (reconnecting after an open connection ended).
std::vector<std::string> waits(const LogCapture& log) {
  // regex_match needs the whole line to fit, so a change to the log wording makes waits() come
  // back empty and the tests that poll it run into their time limit. "INFO - Retrying in 10
  // seconds..." becomes "R10", and the Reconnecting form of it "C10".
  static const std::regex line("INFO - (Retrying|Reconnecting) in (\\d+) seconds\\.\\.\\.");
  std::vector<std::string> out;
  std::smatch m;
  for (const auto& l : log.lines()) {
    if (std::regex_match(l, m, line)) out.push_back((m[1] == "Retrying" ? "R" : "C") + m[2].str());
  }
  return out;
}

// Asks for a closed port on every call, so a test that needs the same URL twice has to keep the
// string.
std::string unreachable_url() { return "ws://127.0.0.1:" + std::to_string(test::closed_port()) + "/ws/connector"; }

// ---- Back-off -------------------------------------------------------------------------

using ConnectorBackoff = ConnectorFixture;

TEST_F(ConnectorBackoff, DoublesUpToTheCapWhileTheServiceIsUnreachable) {
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(unreachable_url(), "tok", test::fast_settings(), db);
  ConnectorRunner runner(c);
  // The delays double from 5 to 40, and the next doubling, 80, is cut to 60. The six waits before
  // the seventh announcement add up to 195 units, about 195 ms at one millisecond per unit,
  // although the log lines speak of seconds.
  ASSERT_TRUE(wait_until([&] { return waits(log).size() >= 7; }));
  // The connector is still running and may log further waits, so one snapshot is taken and only
  // its first seven entries are compared.
  const auto w = waits(log);
  EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 7),
            (std::vector<std::string>{"R5", "R10", "R20", "R40", "R60", "R60", "R60"}));
  // A lower bound, since another attempt may have failed between the snapshot and this count.
  EXPECT_GE(log.count("ERROR - Connection failed: connect: Connection refused"), 7u);
  EXPECT_FALSE(c.connected());
}

TEST_F(ConnectorBackoff, StartsAgainAtFiveAfterAConnectionEnded) {
  // The handler needs the server it belongs to. The pointer is filled in after construction, and
  // no session can read it earlier because the connector that dials is created further down.
  TestServer* server_ptr = nullptr;
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    // Listening ends before the close is sent. The other way round, the redial five units later
    // could still be accepted and the second wait would be another C5.
    server_ptr->stop_listening();
    co_await s.close(1000);
  });
  server_ptr = &server;
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(server.url(), "tok", test::fast_settings(), db);
  ConnectorRunner runner(c);
  ASSERT_TRUE(wait_until([&] { return waits(log).size() >= 3; }));
  const auto w = waits(log);
  // C5 follows the connection that ended. The first refused dial after it starts at 5 again and
  // the second doubles to 10, so the wait after an ended connection does not count as a step of
  // the doubling.
  EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 3), (std::vector<std::string>{"C5", "R5", "R10"}));
}

// ---- Endings of an open connection ----------------------------------------------------

using ConnectorEnding = ConnectorFixture;

TEST_F(ConnectorEnding, ServiceThatClosesAtOnceIsDialledEveryFiveUnits) {
  TestServer server([](ServerSession& s) -> asio::awaitable<void> { co_await s.close(1000); });
  StatusRecorder statuses;
  auto settings = test::fast_settings();
  statuses.attach(settings);
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(server.url(), "tok", settings, db);
  statuses.watch(c);
  ConnectorRunner runner(c);
  // A third session means the second has ended, and by then the seven statuses compared below have
  // been written: "connecting" twice, then two rounds ending in "disconnected" with one more
  // "connecting" between them.
  ASSERT_TRUE(wait_until([&] { return server.sessions() >= 3 && waits(log).size() >= 2; }));
  // Ending the run first freezes the log and the status list, so the checks below see one
  // consistent state.
  runner.cancel();
  ASSERT_TRUE(runner.wait_done());

  for (const auto& w : waits(log)) EXPECT_EQ(w, "C5");
  EXPECT_EQ(lines_starting(log, "WARNING"), 0u) << "a normal close is no error";
  const auto s = statuses.statuses();
  ASSERT_GE(s.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 7),
            (std::vector<std::string>{"connecting", "connecting", "connected", "disconnected", "connecting",
                                      "connected", "disconnected"}));
  // `connected` is true exactly while "connected" is the latest status.
  for (const auto& [status, connected] : statuses.entries()) EXPECT_EQ(connected, status == "connected") << status;
}

TEST_F(ConnectorEnding, KeepAliveDeclaresASilentServiceDead) {
  std::atomic<int> round{0};
  // The first connection never reads, so our pings go unanswered; later ones behave.
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    // The post-increment gives 0 to the first session alone. The counter is atomic because
    // handlers do not run on the test's thread.
    if (round++ == 0) {
      co_await s.sleep(std::chrono::seconds(30));
    } else {
      co_await read_until_closed(s);
    }
  });
  auto settings = test::fast_settings();
  // Pings after 20 units and a pong limit of 100 put the end of the silent connection at roughly
  // 120 ms, far inside the 30 s the first handler sleeps. fast_settings() has both at 60,000,
  // which would keep the keep-alive out of this test.
  settings.ping_interval = 20;
  settings.pong_timeout = 100;
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(server.url(), "tok", settings, db);
  ConnectorRunner runner(c);
  ASSERT_TRUE(wait_until([&] { return server.sessions() >= 2 && c.connected(); }));
  EXPECT_EQ(log.count("WARNING - Connection closed: keepalive ping timeout; no close frame received"), 1u);
  // The second connection answers its pings and stays up across many intervals.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The 400 ms pause spans about twenty ping intervals and over three times the 120 ms that ended
  // the first connection, so an unanswered ping would have shown up as a third session.
  EXPECT_EQ(server.sessions(), 2);
  EXPECT_TRUE(c.connected());
}

TEST_F(ConnectorEnding, PingsEveryIntervalWhilePongsComeBack) {
  // Counted as they come, not over a fixed time: on a busy machine fewer fall in any window.
  std::mutex mutex;
  // Points into the session of the running handler, and the mutex guards it between the server's
  // thread and pings(). Both are declared before the server and so outlive its handlers.
  ServerSession* live = nullptr;
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    {
      std::lock_guard<std::mutex> lock(mutex);
      live = &s;
    }
    // The handler has to keep receiving, because a session that does not read leaves pings
    // unanswered.
    for (;;) {
      auto message = co_await s.receive();
      if (!message) break;
    }
    // Cleared under the lock before the handler returns, so pings() cannot reach a session that is
    // gone; from then on it reports 0.
    std::lock_guard<std::mutex> lock(mutex);
    live = nullptr;
  });
  auto pings = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return live ? live->pings() : 0;
  };
  auto settings = test::fast_settings();
  settings.ping_interval = 20;
  settings.pong_timeout = 60'000;  // a next ping may not wait for this once the pong is in
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(server.url(), "tok", settings, db);
  ConnectorRunner runner(c);
  ASSERT_TRUE(wait_until([&] { return c.connected(); }));
  EXPECT_TRUE(wait_until([&] { return pings() >= 5; })) << "only " << pings() << " pings on one connection";
  // One session in total shows that the five pings were not collected across reconnects.
  EXPECT_EQ(server.sessions(), 1);
  c.stop();
}

TEST_F(ConnectorEnding, OversizedMessageEndsTheConnectionAndTheConnectorDialsAgain) {
  std::atomic<int> round{0};
  std::atomic<int> first_close{0};
  std::mutex replies_mutex;
  std::vector<std::string> replies;
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    if (round++ == 0) {
      // 2000 bytes against the limit of 1024 set below. Reading on afterwards is what lets the
      // session pick up the close code the connector sends.
      co_await s.send(std::string(2000, 'x'));
      co_await read_until_closed(s);
      first_close = s.close_code();
      co_return;
    }
    co_await s.send(R"({"action": "ping", "id": 2})");
    auto r = co_await s.receive();
    // An empty result means the connection closed without a reply. Skipping it keeps the wait
    // below from ending on anything but a real answer.
    if (r) {
      std::lock_guard<std::mutex> lock(replies_mutex);
      replies.push_back(*r);
    }
    co_await read_until_closed(s);
  });
  auto settings = test::fast_settings();
  settings.max_message_size = 1024;
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(server.url(), "tok", settings, db);
  ConnectorRunner runner(c);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(replies_mutex);
    return !replies.empty();
  }));
  EXPECT_EQ(first_close, 1009);
  EXPECT_TRUE(log.contains(
      "WARNING - Connection closed: message larger than 1024 bytes; sent close code 1009 (message too big)"));
  // Id 2 was sent on a later connection than the oversized message, so this reply shows that the
  // redialled connection serves requests.
  EXPECT_EQ(replies.front(), R"({"id": 2, "response": {"success": true, "pong": true, "version": "3.3.0"}})");
}

TEST_F(ConnectorEnding, PeerThatVanishesMidReplyIsDialledAgain) {
  std::atomic<int> round{0};
  std::atomic<bool> second_answered{false};
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    if (round++ == 0) {
      co_await s.send(request(1));
      co_await s.sleep(std::chrono::milliseconds(50));
      s.drop();  // while the database is still at work on request 1
      co_return;
    }
    co_await s.send(R"({"action": "ping", "id": 2})");
    auto reply = co_await s.receive();
    second_answered = reply.has_value();
    co_await read_until_closed(s);
  });
  RecordingDatabase db{kEchoQuery};
  // The drop comes 50 ms after the request, so about 250 ms of database work remain when the peer
  // disappears.
  db.delay_ms = 300;
  LanternmoorConnector c(server.url(), "tok", test::fast_settings(), db);
  ConnectorRunner runner(c);
  ASSERT_TRUE(wait_until([&] { return second_answered.load(); }));
  EXPECT_EQ(db.count("execute_query"), 1u) << "the request ran once and was not repeated";
  EXPECT_EQ(lines_starting(log, "WARNING - Connection closed: no close frame received"), 1u);
  // Read as soon as the second connection has answered, so it relies on the failed reply being
  // logged before that connection is served.
  EXPECT_EQ(lines_starting(log, "ERROR - Error handling message: "), 1u) << "the reply could not be sent";
}

// A ping and a frame that breaks the protocol, in one TCP write: the pong goes out before the
// connector fails the connection with the protocol's code, every time. Ten connections, each
// kind of bad frame in turn.
TEST_F(ConnectorEnding, PingRightBeforeABadFrameIsAnsweredBeforeTheProtocolClose) {
  constexpr int kTries = 10;
  const std::vector<test::BadFrame> frames = test::bad_frames();
  std::array<test::HeardUntilClosed, kTries> heard;
  std::atomic<int> round{0};
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    // Each connection takes its own number, which picks its bad frame, its slot in heard and the
    // id its pong must carry. Sessions from the eleventh on are turned away below, before i could
    // index past the array.
    const int i = round++;
    if (i >= kTries) {
      co_await read_until_closed(s);
      co_return;
    }
    // 0x81 is the first byte of an unfragmented text frame. The bad frame is appended to the same
    // string so that both travel in one write.
    std::string bytes = test::server_frame(0x81, R"({"action": "ping", "id": )" + std::to_string(i) + "}");
    bytes += frames[i % frames.size()].bytes;
    co_await s.send_raw(std::move(bytes));
    co_await heard[i].listen(s);
  });
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(server.url(), "tok", test::fast_settings(), db);
  ConnectorRunner runner(c);
  // Connections follow one another, so the end of the tenth covers the nine before it. The longer
  // limit leaves room for ten rounds of dialling and closing.
  ASSERT_TRUE(wait_until([&] { return heard[kTries - 1].ended(); }, std::chrono::seconds(60)));
  c.stop();
  for (int i = 0; i < kTries; ++i) {
    const test::BadFrame& bad = frames[i % frames.size()];
    const std::string pong =
        R"({"id": )" + std::to_string(i) + R"(, "response": {"success": true, "pong": true, "version": "3.3.0"}})";
    // Comparing the whole list also catches a pong sent twice or any extra message before the
    // close.
    EXPECT_EQ(heard[i].messages(), std::vector<std::string>{pong}) << "try " << i << ", " << bad.name;
    EXPECT_EQ(heard[i].close_code(), bad.close_code) << "try " << i << ", " << bad.name;
  }
}

// A frame that ends the connection waits behind the request under way for the close time-out
// at most: an operation that outlasts it loses its reply, and the connection is failed in time.
TEST_F(ConnectorEnding, AFrameThatEndsTheConnectionWaitsAtMostTheCloseTimeOut) {
  using Clock = std::chrono::steady_clock;
  const test::BadFrame bad = test::bad_frames()[1];
  test::HeardUntilClosed heard;
  std::atomic<int> round{0};
  // Written on the server's side and read by the test. It is stored before the bad frame goes out,
  // so it holds a real time once heard has ended.
  std::atomic<Clock::time_point> bad_sent{};
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    if (round++ > 0) {
      co_await read_until_closed(s);
      co_return;
    }
    co_await s.send(request(1, "execute_query", "slow"));
    // Gives the request time to reach the database, so that the bad frame arrives with an
    // operation under way.
    co_await s.sleep(std::chrono::milliseconds(50));
    bad_sent = Clock::now();
    std::string bytes = bad.bytes;
    co_await s.send_raw(std::move(bytes));
    co_await heard.listen(s);
  });
  RecordingDatabase db{kEchoQuery};
  db.delay_ms = 3000;
  auto settings = test::fast_settings();
  // When the bad frame arrives the operation still needs about 2950 ms. The close time-out of 200
  // ms therefore runs out first, and the 2000 ms limit below leaves slack for a slow machine while
  // still telling the two apart.
  settings.close_timeout = 200;
  LanternmoorConnector c(server.url(), "tok", settings, db);
  ConnectorRunner runner(c);
  ASSERT_TRUE(wait_until([&] { return heard.ended(); }));
  const auto waited = Clock::now() - bad_sent.load();
  EXPECT_EQ(heard.close_code(), bad.close_code);
  EXPECT_TRUE(heard.messages().empty()) << "the operation outlasted the wait";
  // Far from the 3 s the operation takes: the wait ended with its bound, not with the operation.
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  c.stop();
}

// ---- Serving requests -----------------------------------------------------------------

using ConnectorRequests = ConnectorFixture;

TEST_F(ConnectorRequests, SweepLogsOnlyWhenTransactionsExpired) {
  RecordingDatabase db{kEchoQuery};
  auto settings = test::fast_settings();
  settings.cleanup_interval = 10;
  LanternmoorConnector c(unreachable_url(), "tok", settings, db);
  ConnectorRunner runner(c);
  // Nobody listens at this URL, so the sweep is shown to run without a connection. Waiting for
  // three sweeps means at least two have run to their end, and the missing log line is not just a
  // sweep that has yet to happen.
  ASSERT_TRUE(wait_until([&] { return db.count("cleanup_expired_transactions") >= 3; }));
  EXPECT_EQ(lines_starting(log, "INFO - Cleaned up"), 0u);
  db.expired_per_sweep = 2;
  ASSERT_TRUE(wait_until([&] { return log.contains("INFO - Cleaned up 2 expired transaction(s)"); }));
}

// What a large result leaves behind goes back a while after its reply, also while small
// requests keep coming, and at once when the connection ends.
TEST_F(ConnectorRequests, LargeReplysMemoryGoesBackAfterTheIdleTimeOrWithTheConnection) {
  const std::string big(3 << 20, 'q');  // echoed back: a reply of over 3 MiB
  enum class Then { nothing, small_requests, drop };
  struct Case {
    const char* what;
    // In time units, here milliseconds. The 600,000 of the last case is ten minutes against a wait
    // of ten seconds, so in that case only the end of the connection can explain the release.
    int give_back_after;
    Then then;
  };
  const Case cases[] = {
      {"no further request", 1'000, Then::nothing},
      {"small requests every 20 ms", 1'000, Then::small_requests},
      {"the connection ends", 600'000, Then::drop},
  };
  for (const Case& c : cases) {
    // The kept block is reached through static functions and shared by the whole process. Emptying
    // it here keeps one case, or an earlier test, from satisfying the size check of the next.
    WireBuffer::release_kept_block();
    std::atomic<bool> answered{false};
    // Holds the server back until the test has seen the kept block. Without it the drop could free
    // the memory before the test looked, and the size check would wait in vain.
    std::atomic<bool> go_on{false};
    std::atomic<bool> done{false};
    std::atomic<int> sessions{0};
    TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
      if (sessions++ > 0) {  // the connector dialling again after the drop
        co_await read_until_closed(s);
        co_return;
      }
      co_await s.send(request(1, "execute_query", big));
      answered = (co_await s.receive()).has_value();
      while (!go_on) co_await s.sleep(std::chrono::milliseconds(5));
      if (c.then == Then::drop) {
        s.drop();
        co_return;
      }
      // A request about every 20 ms against an idle time of 1000 ms: if each small request
      // restarted the idle time, it would not run out and the block would stay.
      for (int id = 2; c.then == Then::small_requests && !done; ++id) {
        co_await s.send(request(id));
        if (!co_await s.receive()) co_return;
        co_await s.sleep(std::chrono::milliseconds(20));
      }
      co_await read_until_closed(s);
    });
    auto settings = test::fast_settings();
    settings.give_back_memory_after = c.give_back_after;
    RecordingDatabase db{kEchoQuery};
    LanternmoorConnector connector(server.url(), "tok", settings, db);
    ConnectorRunner runner(connector);
    ASSERT_TRUE(wait_until([&] { return answered.load(); })) << c.what;
    ASSERT_TRUE(wait_until([] { return WireBuffer::kept_block_bytes() >= (3u << 20); })) << c.what;
    go_on = true;
    EXPECT_TRUE(wait_until([] { return WireBuffer::kept_block_bytes() == 0; }, std::chrono::seconds(10))) << c.what;
    // Ends the stream of small requests, after which the handler just reads until the connector
    // goes away.
    done = true;
  }
}

// ---- stop -----------------------------------------------------------------------------

using ConnectorStop = ConnectorFixture;

TEST_F(ConnectorStop, BeforeRunWritesStoppedAndNothingOpensAfterwards) {
  std::atomic<int> close_code{0};
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    co_await read_until_closed(s);
    close_code = s.close_code();
  });
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(server.url(), "tok", test::fast_settings(), db);
  c.stop();
  EXPECT_EQ(status_on_disk(), "stopped");
  EXPECT_EQ(db.close_all_calls(), 1);

  // A loop driven by this thread instead of a ConnectorRunner, because run() and connect() are
  // both started on it. It is declared after the connector, so any coroutine still suspended is
  // destroyed while the connector exists.
  asio::io_context io;
  bool run_ended = false;
  // Stays empty if connect() does not finish, which the comparison below tells apart from a
  // finished attempt that returned false.
  std::optional<bool> connected;
  asio::co_spawn(io, c.run(), [&](std::exception_ptr) { run_ended = true; });
  // A connection that opens after stop is closed at once and changes no status.
  asio::co_spawn(io, c.connect(), [&](std::exception_ptr, bool ok) { connected = ok; });
  // run_for returns as soon as no work is left, so the 20 s are an upper limit and not the usual
  // duration.
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(run_ended);
  EXPECT_EQ(connected, std::optional<bool>(false));
  // The server notes the close code on its own side, possibly after the loop here has run dry.
  // Zero stands for a session that has not closed yet.
  EXPECT_TRUE(wait_until([&] { return close_code != 0; }));
  EXPECT_EQ(close_code, 1000);
  EXPECT_EQ(status_on_disk(), "stopped");
  EXPECT_FALSE(std::filesystem::exists(status_paths().pid_file)) << "run did not start";
}

TEST_F(ConnectorStop, DuringAWaitLetsTheWaitEndWithoutAnotherAttempt) {
  auto settings = test::fast_settings();
  // Start and cap are both 300, so the first wait is already 300 ms, long enough for stop() to
  // fall inside it.
  settings.reconnect_delay = 300;
  settings.max_reconnect_delay = 300;
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(unreachable_url(), "tok", settings, db);
  ConnectorRunner runner(c);
  ASSERT_TRUE(wait_until([&] { return log.contains("INFO - Retrying in 300 seconds..."); }));
  c.stop();
  EXPECT_EQ(status_on_disk(), "stopped");
  ASSERT_TRUE(runner.wait_done());
  EXPECT_EQ(lines_starting(log, "INFO - Connecting to "), 1u);
  // Read again once the run has ended, to show that its way out did not overwrite the status
  // stop() wrote.
  EXPECT_EQ(status_on_disk(), "stopped");
}

TEST_F(ConnectorStop, WhileConnectedClosesNormallyAndStaysStopped) {
  std::atomic<int> close_code{0};
  TestServer server([&](ServerSession& s) -> asio::awaitable<void> {
    co_await read_until_closed(s);
    close_code = s.close_code();
  });
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(server.url(), "tok", test::fast_settings(), db);
  ConnectorRunner runner(c);
  // The flag and the status file are two separate signals. Waiting for both keeps a late
  // "connected" write from racing with the "stopped" that follows.
  ASSERT_TRUE(wait_until([&] { return c.connected() && status_on_disk() == "connected"; }));
  c.stop();  // from this thread, while the loop runs on the runner's
  EXPECT_FALSE(c.connected());
  ASSERT_TRUE(runner.wait_done());
  EXPECT_TRUE(wait_until([&] { return close_code != 0; }));
  EXPECT_EQ(close_code, 1000);
  EXPECT_EQ(status_on_disk(), "stopped");
  EXPECT_EQ(server.sessions(), 1);
  // Both stop() and the end of the run have happened by now, and together they may close the
  // database's connections just once.
  EXPECT_EQ(db.close_all_calls(), 1);
  EXPECT_EQ(lines_starting(log, "WARNING"), 0u);
}

// ---- What reaches the log -------------------------------------------------------------

struct SecretCase {
  const char* name;
  // A factory, so that a server is opened by the test that uses it and not while the parameter
  // list is being built.
  std::function<std::unique_ptr<TestServer>()> server;  // null: nobody listens
  bool use_tls_with_unknown_ca = false;
};

class ConnectorLog : public ConnectorFixture, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(ConnectorLog, NeverShowsTheToken) {
  // The characters are chosen to break a careless query string: a bare & would start a new
  // parameter, # would cut the rest off as a fragment, and %2F would come back as a slash unless
  // its percent sign is encoded too.
  const std::string token = "s3cr3t&t0k#en%2F";
  // Debug lines are silent at the usual info level; they are switched on so that they are searched
  // as well.
  logger().set_level(spdlog::level::debug);
  auto server = GetParam().server ? GetParam().server() : nullptr;
  auto settings = test::fast_settings();
  settings.max_reconnect_delay = 5;
  std::string url = server ? server->url() : unreachable_url();
  if (GetParam().use_tls_with_unknown_ca) settings.extra_ca_pem = test::make_test_pki().ca_pem;
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(url + "?org=7", token, settings, db);
  {
    // The inner scope ends the run before the log is searched, so lines written during shutdown
    // are included.
    ConnectorRunner runner(c);
    ASSERT_TRUE(wait_until([&] { return waits(log).size() >= 2; }));
  }
  ASSERT_FALSE(log.lines().empty());
  for (const auto& line : log.lines()) {
    // Letters and digits are left alone by percent-encoding, so this prefix finds the token in its
    // raw and its encoded form.
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("key="), std::string::npos) << line;
  }
  EXPECT_TRUE(log.contains("INFO - Connecting to " + url + "?org=7..."));
  // No target is recorded when the failure comes before the HTTP request, so the query is checked
  // just for the servers that received one.
  if (server && !server->targets().empty()) {
    // The token reaches the service whole, however many reserved characters it holds.
    const auto target = server->targets().front();
    EXPECT_EQ(test::query_param(target, "key"), token) << target;
    EXPECT_EQ(test::query_param(target, "version"), std::string("3.3.0"));
    EXPECT_EQ(test::query_param(target, "org"), std::string("7"));
  }
}

// The third field of the last case turns on the foreign CA. The name function supplies the test
// names, which GoogleTest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    FailurePaths, ConnectorLog,
    ::testing::Values(
        SecretCase{"refused", nullptr},
        SecretCase{"declined",
                   [] {
                     return std::make_unique<TestServer>([](ServerSession&) -> asio::awaitable<void> { co_return; },
                                                         test::TestServerOptions::rejecting(403));
                   }},
        SecretCase{"closed_4001",
                   [] {
                     return std::make_unique<TestServer>(
                         [](ServerSession& s) -> asio::awaitable<void> { co_await s.close(4001, "Invalid token"); });
                   }},
        SecretCase{"tls_unknown_ca",
                   [] {
                     return std::make_unique<TestServer>([](ServerSession&) -> asio::awaitable<void> { co_return; },
                                                         test::TestServerOptions::secure(test::make_test_pki()));
                   },
                   true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ConnectorEnding, OpeningThatRunsOutOfTimeIsLoggedAsTimeout) {
  TestServer server([](ServerSession&) -> asio::awaitable<void> { co_return; }, test::TestServerOptions::silent());
  auto settings = test::fast_settings();
  settings.open_timeout = 100;
  // A back-off long enough that the next attempt has not begun when the status is read.
  settings.reconnect_delay = settings.max_reconnect_delay = 60'000;
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(server.url(), "tok", settings, db);
  ConnectorRunner runner(c);
  // The wait is announced after the attempt has failed, so the time-out line and the
  // "disconnected" status are in place once it shows up.
  ASSERT_TRUE(wait_until([&] { return waits(log).size() >= 1; }));
  EXPECT_TRUE(log.contains("ERROR - Connection timeout"));
  EXPECT_EQ(status_on_disk(), "disconnected");
}

}  // namespace
}  // namespace lmc
