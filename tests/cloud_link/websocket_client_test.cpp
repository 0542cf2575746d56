// The WebSocket client against a real Beast server on loopback: how connections end, and
// which peers it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/websocket_test_server.h"
#include "cloud_link/websocket_client.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using test::ServerSession;
using test::TestServer;

// The 10 s for opening and 5 s for closing both lie below the 20 s that run_until waits, so a
// stalled opening comes back as an OpenResult before the helper gives up.
WebSocketOptions quick_options() {
  WebSocketOptions o;
  o.open_timeout = std::chrono::seconds(10);
  o.close_timeout = std::chrono::seconds(5);
  return o;
}

// Runs the loop on this thread until `done`, at most 20 s.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // A context that has run out of work stays stopped, and run_one_for would then return at once
    // without running anything spawned later. The restart lets one context serve several waits in
    // a row.
    if (io.stopped()) io.restart();
    // The 50 ms slice makes the loop look at `done` and the deadline again even when no handler is
    // ready.
    io.run_one_for(std::chrono::milliseconds(50));
  }
}

OpenResult open_on(asio::io_context& io, std::string url, WebSocketOptions options = quick_options()) {
  std::optional<OpenResult> result;
  asio::co_spawn(io, open_websocket(std::move(url), std::move(options)), [&](std::exception_ptr e, OpenResult r) {
    // Rethrown inside a handler, the exception leaves run_one_for on this thread and so fails the
    // calling test.
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  run_until(io, [&] { return result.has_value(); });
  if (!result) throw std::runtime_error("open did not complete");
  return std::move(*result);
}

// Waits for the end of the connection and answers how it ended.
StreamEnd end_of(asio::io_context& io, const std::shared_ptr<WebSocketConnection>& c) {
  bool done = false;
  asio::co_spawn(
      io,
      [c]() -> asio::awaitable<void> {
        for (;;) {
          // Messages are dropped here. An empty result means the connection is over, and only then
          // does end() have its answer.
          auto message = co_await c->receive();
          if (!message) break;
        }
      },
      [&](std::exception_ptr) { done = true; });
  run_until(io, [&] { return done; });
  return c->end();
}

struct CloseCase {
  int code;  // -1: drop the TCP connection without a close frame
  const char* reason;
  StreamEnd::Kind kind;
  // Compared as a prefix of the real description.
  const char* description;
};

class WebSocketEnd : public ::testing::TestWithParam<CloseCase> {};

TEST_P(WebSocketEnd, ClassifiesHowTheServerEndedIt) {
  const auto c = GetParam();
  TestServer server([c](ServerSession& s) -> asio::awaitable<void> {
    // This must come before the cast below, which would turn -1 into 65535.
    if (c.code < 0) {
      s.drop();
      co_return;
    }
    co_await s.close(static_cast<std::uint16_t>(c.code), c.reason);
  });
  asio::io_context io;
  auto opened = open_on(io, server.url());
  ASSERT_EQ(opened.outcome, OpenResult::Outcome::opened) << opened.error;
  const StreamEnd end = end_of(io, opened.connection);
  EXPECT_EQ(end.kind, c.kind);
  // rfind from position 0 can match only at the start, so the result is 0 for a prefix and npos
  // otherwise.
  EXPECT_EQ(end.description.rfind(c.description, 0), 0u) << end.description;
}

// Codes 1000 and 1001 count as clean, the others and a bare drop as errors. A reason follows the
// code in parentheses.
INSTANTIATE_TEST_SUITE_P(
    Codes, WebSocketEnd,
    ::testing::Values(CloseCase{1000, "", StreamEnd::Kind::clean, "close code 1000"},
                      CloseCase{1001, "bye", StreamEnd::Kind::clean, "close code 1001 (bye)"},
                      CloseCase{4001, "Invalid token", StreamEnd::Kind::error, "received close code 4001 (Invalid token)"},
                      CloseCase{1011, "", StreamEnd::Kind::error, "received close code 1011"},
                      CloseCase{-1, "", StreamEnd::Kind::error, "no close frame received"}));

TEST(WebSocketOpen, ReportsADeclinedHandshakeWithItsStatus) {
  TestServer server([](ServerSession&) -> asio::awaitable<void> { co_return; }, test::TestServerOptions::rejecting(403));
  asio::io_context io;
  auto r = open_on(io, server.url());
  EXPECT_EQ(r.outcome, OpenResult::Outcome::failed);
  EXPECT_EQ(r.error, "WebSocket handshake declined with HTTP 403 Forbidden");
}

TEST(WebSocketOpen, BoundsTheWholeOpeningByOneTimeout) {
  TestServer server([](ServerSession&) -> asio::awaitable<void> { co_return; }, test::TestServerOptions::silent());
  asio::io_context io;
  auto options = quick_options();
  // Silent mode leaves the opening without an answer, so only this timeout can end it.
  options.open_timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto r = open_on(io, server.url(), options);
  EXPECT_EQ(r.outcome, OpenResult::Outcome::timed_out);
  // The bound is loose next to 200 ms but still under the 20 s after which open_on throws.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(WebSocketOpen, RefusesUrlsItCannotDialWithoutQuotingThem) {
  asio::io_context io;
  // A wrong scheme, a space in the host and an empty host. No server runs here, and the query
  // carries a marker that the error text must not repeat.
  for (const char* url : {"http://host/ws?key=SECRET", "ws://bad host/ws?key=SECRET", "wss:///ws?key=SECRET"}) {
    auto r = open_on(io, url);
    EXPECT_EQ(r.outcome, OpenResult::Outcome::failed) << url;
    EXPECT_EQ(r.error.find("SECRET"), std::string::npos) << r.error;
  }
}

// ---- TLS ------------------------------------------------------------------------------

struct TlsCase {
  const char* name;
  const char* certificate_names;  // subjectAltName of the server certificate
  bool trust_server_ca;           // else trust a different CA
  bool opens;
};

class WebSocketTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(WebSocketTls, VerifiesChainAndHostName) {
  const auto c = GetParam();
  const auto pki = test::make_test_pki(c.certificate_names);
  TestServer server(
      [](ServerSession& s) -> asio::awaitable<void> {
        co_await s.send("hello over TLS");
        // The session keeps reading until the client closes, so it is still there to take part in
        // the closing handshake.
        for (;;) {
          auto message = co_await s.receive();
          if (!message) break;
        }
      },
      test::TestServerOptions::secure(pki));
  auto options = quick_options();
  // A second PKI has a CA that did not sign the server's certificate, so the chain check fails
  // although the names fit.
  options.extra_ca_pem = c.trust_server_ca ? pki.ca_pem : test::make_test_pki().ca_pem;
  asio::io_context io;
  auto r = open_on(io, server.url(), options);
  if (!c.opens) {
    EXPECT_EQ(r.outcome, OpenResult::Outcome::failed);
    // An unknown CA and a wrong host name are both reported with this text.
    EXPECT_NE(r.error.find("TLS handshake: certificate verify failed"), std::string::npos) << r.error;
    return;
  }
  ASSERT_EQ(r.outcome, OpenResult::Outcome::opened) << r.error;
  std::optional<IncomingMessage> first;
  bool got = false;
  // The completion handler sets `got` even after an exception. The wait then ends early and the
  // check on `first` fails.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await r.connection->receive(); },
      [&](std::exception_ptr) { got = true; });
  run_until(io, [&] { return got; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data(), "hello over TLS");
  // The close has to start before end_of, because the server itself waits for the client to
  // finish.
  r.connection->close(1000);
  EXPECT_EQ(end_of(io, r.connection).kind, StreamEnd::Kind::clean);
}

// In wrong_host the CA is trusted and only the name differs, so that case fails on the host check
// alone.
INSTANTIATE_TEST_SUITE_P(Peers, WebSocketTls,
                         ::testing::Values(TlsCase{"trusted", "DNS:localhost,IP:127.0.0.1", true, true},
                                           TlsCase{"unknown_ca", "DNS:localhost,IP:127.0.0.1", false, false},
                                           TlsCase{"wrong_host", "DNS:other.example", true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lmc
