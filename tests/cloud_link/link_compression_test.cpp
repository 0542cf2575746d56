// Per-message compression on the cloud link, against a real server that takes up the offer and
// one that does not: what the service and the connector read is the same either way, and the
// bytes on the wire show whether it was compressed.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cloud_link/connector_test_support.h"
#include "cloud_link/websocket_client.h"
#include "support/environment.h"
#include "support/websocket_test_server.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using test::ConnectorFixture;
using test::ConnectorRunner;
using test::kEchoQuery;
using test::read_until_closed;
using test::RecordingDatabase;
using test::request;
using test::ServerSession;
using test::TestServer;
using test::TestServerOptions;
using test::wait_until;

// Sets LMC_COMPRESSION for one test and puts back what was there.
class CompressionVariable {
 public:
  explicit CompressionVariable(const std::optional<std::string>& value) : saved_(test::get_env("LMC_COMPRESSION")) {
    test::set_env("LMC_COMPRESSION", value);
  }
  ~CompressionVariable() { test::set_env("LMC_COMPRESSION", saved_); }

 private:
  std::optional<std::string> saved_;
};

// A query as large results are: rows of numbers and names that repeat in form, not in value.
std::string long_query(int rows) {
  std::string q = "SELECT * FROM (VALUES ";
  for (int i = 1; i <= rows; ++i) {
    q += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 'customer " + std::to_string(i * 7) + "', " +
         (i % 2 ? "true" : "false") + ")";
  }
  return q + ") AS t (id, name, active)";
}

struct WhatTheServiceSaw {
  std::vector<std::string> replies;
  bool compressed = false;
  std::uint64_t request_bytes = 0;  // the requests' text
  std::uint64_t reply_bytes = 0;    // the replies' text
  std::uint64_t wire_in = 0;        // what the service read from the connection
  std::uint64_t wire_out = 0;       // what it wrote
  std::vector<std::uint64_t> reply_wire;  // what each reply took on the wire
  int pongs = 0;
  int keepalive_pings = 0;
  int close_code = -1;
};

struct LinkCase {
  const char* what;
  bool service_compresses;
  std::optional<std::string> variable;  // LMC_COMPRESSION
  bool negotiated;
  const char* logged;  // the connected line's clause
};

using LinkCompression = ConnectorFixture;

TEST_F(LinkCompression, RequestsAndRepliesAreTheSameWhetherTheLinkIsCompressedOrNot) {
  const LinkCase cases[] = {
      {"the service takes up the offer", true, std::nullopt, true, "permessage-deflate"},
      {"the service does not", false, std::nullopt, false, "not accepted by the service"},
      {"LMC_COMPRESSION=off", true, std::string("off"), false, "off by LMC_COMPRESSION"},
      {"LMC_COMPRESSION=On", true, std::string("On"), true, "permessage-deflate"},
  };
  // A ping and requests whose replies are below the compression threshold, around it and far
  // above it.
  const std::vector<std::string> requests = {R"({"action": "ping", "id": 1})", request(2), request(3, "execute_query", long_query(8)),
                                             request(4, "execute_query", long_query(20000))};
  std::optional<std::vector<std::string>> first_replies;
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    CompressionVariable variable(c.variable);
    std::mutex mutex;
    WhatTheServiceSaw saw;
    std::atomic<bool> done{false};
    std::atomic<ServerSession*> live{nullptr};
    TestServerOptions options;
    options.deflate = c.service_compresses;
    TestServer server(
        [&](ServerSession& s) -> asio::awaitable<void> {
          co_await s.ping();
          for (const auto& r : requests) {
            co_await s.send(r);
            const std::uint64_t before = s.bytes_read();
            auto reply = co_await s.receive();
            if (!reply) break;
            std::lock_guard<std::mutex> lock(mutex);
            saw.request_bytes += r.size();
            saw.reply_bytes += reply->size();
            saw.reply_wire.push_back(s.bytes_read() - before);
            saw.replies.push_back(std::move(*reply));
          }
          {
            std::lock_guard<std::mutex> lock(mutex);
            saw.compressed = s.compressed();
            saw.wire_in = s.bytes_read();
            saw.wire_out = s.bytes_written();
          }
          live = &s;
          done = true;
          co_await read_until_closed(s);
          std::lock_guard<std::mutex> lock(mutex);
          live = nullptr;
          saw.pongs = s.pongs();
          saw.keepalive_pings = s.pings();
          saw.close_code = s.close_code();
        },
        options);
    auto settings = test::fast_settings();
    settings.ping_interval = 20;
    RecordingDatabase db{kEchoQuery};
    LanternmoorConnector connector(server.url(), "tok", settings, db);
    {
      ConnectorRunner runner(connector);
      ASSERT_TRUE(wait_until([&] { return done.load(); }));
      // Keep-alive goes on as before while the connection is idle.
      EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ServerSession* s = live;
        return s != nullptr && s->pings() >= 2;
      }));
      connector.stop();
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return saw.close_code != -1;
      }));
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(saw.replies.size(), requests.size());
    EXPECT_EQ(saw.replies[0], R"({"id": 1, "response": {"success": true, "pong": true, "version": "3.3.0"}})");
    // Byte for byte what the uncompressed link carries.
    if (first_replies) {
      EXPECT_EQ(saw.replies, *first_replies);
    } else {
      first_replies = saw.replies;
    }
    EXPECT_EQ(saw.compressed, c.negotiated);
    EXPECT_TRUE(log.contains("INFO - Link compression: " + std::string(c.logged))) << c.logged;
    for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("WARNING - LMC_COMPRESSION", 0), std::string::npos) << line;
    // On the wire: compressed both ways, or every byte of both as it is.
    if (c.negotiated) {
      EXPECT_LT(saw.wire_in, saw.reply_bytes / 4);
      EXPECT_LT(saw.wire_out, saw.request_bytes / 4);
      // A reply too small to gain goes as it is, behind the header of a masked frame.
      EXPECT_GE(saw.reply_wire[0], saw.replies[0].size() + 6);
      EXPECT_LT(saw.reply_wire[3], saw.replies[3].size() / 4);
    } else {
      EXPECT_GT(saw.wire_in, saw.reply_bytes);
      EXPECT_GT(saw.wire_out, saw.request_bytes);
    }
    EXPECT_GE(saw.pongs, 1) << "the service's ping was answered";
    EXPECT_GE(saw.keepalive_pings, 2);
    EXPECT_EQ(saw.close_code, 1000);
    log.clear();
  }
}

TEST_F(LinkCompression, AValueThatIsNeitherOnNorOffIsLoggedOnceAndTheOfferStands) {
  CompressionVariable variable(std::string("fast"));
  std::atomic<int> compressed_sessions{0};
  TestServer server(
      [&](ServerSession& s) -> asio::awaitable<void> {
        if (s.compressed()) ++compressed_sessions;
        s.drop();  // the connector dials again: the warning is not repeated
        co_return;
      },
      TestServerOptions::compressing());
  auto settings = test::fast_settings();
  settings.reconnect_delay = 1;
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector connector(server.url(), "tok", settings, db);
  ConnectorRunner runner(connector);
  ASSERT_TRUE(wait_until([&] { return compressed_sessions >= 3; }));
  EXPECT_EQ(log.count("WARNING - LMC_COMPRESSION=fast is neither on nor off; compression stays on (set "
                      "LMC_COMPRESSION=off to turn it off)"),
            1u);
}

// ---- The largest message, inflated ------------------------------------------------------

// Runs the loop on this thread until `done`, at most 20 s.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
}

TEST(LinkCompressionBound, AppliesToTheInflatedSizeOfAMessage) {
  constexpr std::size_t kBound = 1 << 20;
  struct Case {
    const char* what;
    std::size_t size;  // of the message, inflated
    bool accepted;
  };
  const Case cases[] = {
      {"exactly the bound", kBound, true},
      {"one byte past it", kBound + 1, false},
      {"a small frame that inflates to sixteen times it", 16 * kBound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<std::uint64_t> written{0};
    TestServer server(
        [&](ServerSession& s) -> asio::awaitable<void> {
          std::string message = R"({"action": "ping", "id": 1, "pad": ")";
          message += std::string(c.size - message.size() - 2, 'x') + "\"}";
          co_await s.send(std::move(message));
          written = s.bytes_written();
          co_await read_until_closed(s);
        },
        TestServerOptions::compressing());
    WebSocketOptions options;
    options.max_message_size = kBound;
    asio::io_context io;
    std::optional<OpenResult> opened;
    std::optional<IncomingMessage> received;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          opened = co_await open_websocket(server.url(), options);
          if (!opened->connection) co_return;
          received = co_await opened->connection->receive();
          if (received) opened->connection->close(1000);
          while (co_await opened->connection->receive()) {
          }
        },
        [&](std::exception_ptr) { done = true; });
    run_until(io, [&] { return done; });
    ASSERT_TRUE(done);
    ASSERT_TRUE(opened && opened->compressed) << (opened ? opened->error : "not opened");
    // A few kilobytes on the wire, whatever it inflates to.
    EXPECT_LT(written.load(), 64u * 1024);
    if (c.accepted) {
      ASSERT_TRUE(received.has_value());
      EXPECT_EQ(received->data().size(), c.size);
      EXPECT_EQ(opened->connection->end().kind, StreamEnd::Kind::clean);
    } else {
      EXPECT_FALSE(received.has_value());
      // The service may still be sending when the close comes; it need not see it.
      EXPECT_EQ(opened->connection->end().description,
                "message larger than 1048576 bytes once inflated; sent close code 1009 (message too big)");
    }
  }
}

TEST_F(LinkCompression, ACompressedBombEndsTheConnectionWithALogLineAndTheConnectorDialsAgain) {
  std::atomic<int> round{0};
  std::atomic<bool> answered{false};
  TestServer server(
      [&](ServerSession& s) -> asio::awaitable<void> {
        if (round++ == 0) {
          co_await s.send(R"({"action": "ping", "id": 1, "pad": ")" + std::string(16 << 20, ' ') + "\"}");
          co_await read_until_closed(s);
          co_return;
        }
        co_await s.send(R"({"action": "ping", "id": 2})");
        answered = (co_await s.receive()).has_value();
        co_await read_until_closed(s);
      },
      TestServerOptions::compressing());
  auto settings = test::fast_settings();
  settings.max_message_size = 1 << 20;
  RecordingDatabase db{kEchoQuery};
  LanternmoorConnector c(server.url(), "tok", settings, db);
  ConnectorRunner runner(c);
  ASSERT_TRUE(wait_until([&] { return answered.load(); }));
  EXPECT_TRUE(log.contains("WARNING - Connection closed: message larger than 1048576 bytes once inflated; sent close "
                           "code 1009 (message too big)"));
}

}  // namespace
}  // namespace lmc
