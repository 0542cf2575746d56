// The CONNECT tunnel through a real proxy (tinyproxy on loopback) to a real WebSocket server,
// plain and TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <regex>

#include "cloud_link/connector_test_support.h"
#include "cloud_link/http_proxy.h"
#include "cloud_link/websocket_client.h"
#include "support/log_capture.h"
#include "support/pg_fixture.h"
#include "support/temp_data_dir.h"
#include "support/posix/test_proxy.h"
#include "support/websocket_test_server.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using test::lines_starting;
using test::ServerSession;
using test::TestProxy;
using test::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- Through a real proxy -------------------------------------------------------------

WebSocketOptions through(const std::string& proxy_url, bool secure) {
  WebSocketOptions o;
  o.open_timeout = std::chrono::seconds(10);
  o.proxy = secure ? ProxyEnvironment{proxy_url, "", ""} : ProxyEnvironment{"", proxy_url, ""};
  return o;
}

OpenResult open_on(asio::io_context& io, std::string url, WebSocketOptions options) {
  std::optional<OpenResult> result;
  asio::co_spawn(io, open_websocket(std::move(url), std::move(options)), [&](std::exception_ptr e, OpenResult r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  if (!result) throw std::runtime_error("open did not complete");
  return std::move(*result);
}

// Says hello, then waits for the connector to close.
TestServer::Handler greeter() {
  return [](ServerSession& s) -> asio::awaitable<void> {
    co_await s.send("hello");
    for (;;) {
      if (!co_await s.receive()) break;
    }
  };
}

std::string first_message(asio::io_context& io, const std::shared_ptr<WebSocketConnection>& c) {
  std::optional<std::string> text;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto m = co_await c->receive();
        text = m ? std::string(m->data()) : std::string("(ended)");
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!text && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  return text.value_or("(nothing)");
}

TEST(ProxyTunnel, CarriesPlainAndVerifiedTlsConnectionsThroughTheProxy) {
  TestProxy proxy;
  const auto pki = test::make_test_pki();
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    TestServer server(greeter(), secure ? test::TestServerOptions::secure(pki) : test::TestServerOptions());
    auto options = through(proxy.url(), secure);
    options.extra_ca_pem = pki.ca_pem;
    asio::io_context io;
    auto r = open_on(io, server.url() + "?key=tok", options);
    ASSERT_EQ(r.outcome, OpenResult::Outcome::opened) << r.error;
    EXPECT_EQ(r.proxy, proxy.url());
    EXPECT_EQ(first_message(io, r.connection), "hello");
    r.connection->close(1000);
    // The proxy saw the tunnel to the server, and the server the connector's own request.
    EXPECT_THAT(proxy.log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_EQ(server.targets().at(0), "/ws/connector?key=tok");
  }
}

TEST(ProxyTunnel, TlsInsideTheTunnelIsVerifiedAsWithoutAProxy) {
  TestProxy proxy;
  const auto pki = test::make_test_pki();
  TestServer server(greeter(), test::TestServerOptions::secure(pki));
  auto options = through(proxy.url(), true);
  options.extra_ca_pem = test::make_test_pki().ca_pem;  // another CA than the server's
  asio::io_context io;
  const auto r = open_on(io, server.url(), options);
  EXPECT_EQ(r.outcome, OpenResult::Outcome::failed);
  EXPECT_EQ(r.step, OpenStep::tls);
  EXPECT_THAT(r.error, HasSubstr("certificate verify failed"));
}

TEST(ProxyTunnel, RefusalsAndAuthenticationAreReportedWithoutSecrets) {
  TestServer server(greeter());
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  TestProxy guarded({"alice", "s3cret-pw", {}});
  TestProxy strict({"", "", {443}});  // tunnels to port 443 only
  struct Case {
    const char* name;
    std::string proxy_url;
    bool opens;
    std::string fragment;
  };
  const Case cases[] = {
      {"no_credentials", guarded.url(false), false,
       "proxy http://127.0.0.1:" + std::to_string(guarded.port()) + " requires authentication (HTTP 407"},
      {"wrong_credentials", "http://alice:wrong-pw@127.0.0.1:" + std::to_string(guarded.port()), false,
       "refused the credentials (HTTP 401"},  // tinyproxy's answer to a wrong password
      {"right_credentials", guarded.url(), true, ""},
      {"port_not_allowed", strict.url(), false,
       "proxy " + strict.url() + " refused the tunnel to " + target + " (HTTP 403"},
      {"nothing_listening", "http://127.0.0.1:" + std::to_string(test::closed_port()), false,
       "connect to proxy: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto r = open_on(io, server.url(), through(c.proxy_url, false));
    if (c.opens) {
      ASSERT_EQ(r.outcome, OpenResult::Outcome::opened) << r.error;
      EXPECT_EQ(first_message(io, r.connection), "hello");
      r.connection->close(1000);
      continue;
    }
    EXPECT_EQ(r.outcome, OpenResult::Outcome::failed);
    EXPECT_THAT(r.error, HasSubstr(c.fragment));
    EXPECT_THAT(r.error, AllOf(Not(HasSubstr("pw")), Not(HasSubstr("alice"))));
  }
}

// The connector as an administrator runs it behind a proxy: the variables from the environment.
struct ConnectorBehindProxy : ::testing::Test {
  test::TempDataDir data_dir;
  test::LogCapture log;
};

TEST_F(ConnectorBehindProxy, RefusedTunnelIsLoggedAndRetriedWithTheUsualBackOff) {
  TestServer server(greeter());
  TestProxy proxy({"alice", "s3cret-pw", {443}});
  test::ScopedEnv env("HTTP_PROXY", proxy.url());
  test::RecordingDatabase db;
  LanternmoorConnector c(server.url(), "tok", test::fast_settings(), db);
  {
    test::ConnectorRunner runner(c);
    ASSERT_TRUE(test::wait_until([&] { return log.contains("INFO - Retrying in 10 seconds..."); }));
  }
  const std::string refusal = "ERROR - Connection failed: proxy http://127.0.0.1:" + std::to_string(proxy.port()) +
                              " refused the tunnel to 127.0.0.1:" + std::to_string(server.port()) + " (HTTP 403 ";
  EXPECT_GE(lines_starting(log, refusal), 2u);
  EXPECT_TRUE(log.contains("INFO - Retrying in 5 seconds..."));
  EXPECT_EQ(server.accepted(), 0);
  for (const auto& line : log.lines()) EXPECT_THAT(line, AllOf(Not(HasSubstr("s3cret")), Not(HasSubstr("alice")))) << line;
}

TEST_F(ConnectorBehindProxy, ConnectsThroughAnAuthenticatingProxy) {
  TestServer server(greeter());
  TestProxy proxy({"alice", "s3cret-pw", {}});
  test::ScopedEnv env("http_proxy", proxy.url());
  test::RecordingDatabase db;
  LanternmoorConnector c(server.url(), "tok", test::fast_settings(), db);
  test::ConnectorRunner runner(c);
  ASSERT_TRUE(test::wait_until([&] { return c.connected(); }));
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server.port())));
  for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("s3cret"))) << line;
}

// Compression is negotiated end to end, inside the tunnel and inside TLS: the proxy only
// carries the bytes.
TEST_F(ConnectorBehindProxy, CompressesTheLinkThroughTheTunnel) {
  std::string query = "SELECT * FROM (VALUES (0, 'customer 0')";
  for (int i = 1; i < 20000; ++i) query += ", (" + std::to_string(i) + ", 'customer " + std::to_string(i * 7) + "')";
  query += ") AS t (id, name)";
  const std::string big_request = test::request(1, "execute_query", query);
  std::atomic<bool> done{false};
  std::atomic<bool> compressed{false};
  std::atomic<std::uint64_t> wire_in{0};
  std::atomic<std::size_t> reply_size{0};
  std::string reply;
  const auto pki = test::make_test_pki();
  auto options = test::TestServerOptions::secure(pki);
  options.deflate = true;
  TestServer server(
      [&](ServerSession& s) -> asio::awaitable<void> {
        co_await s.send(big_request);
        auto r = co_await s.receive();
        if (r) reply = *r;
        compressed = s.compressed();
        wire_in = s.bytes_read();
        reply_size = r ? r->size() : 0;
        done = true;
        for (;;) {
          if (!co_await s.receive()) break;
        }
      },
      options);
  TestProxy proxy({"alice", "s3cret-pw", {}});
  test::ScopedEnv env("HTTPS_PROXY", proxy.url());
  test::RecordingDatabase db{test::kEchoQuery};
  auto settings = test::fast_settings();
  settings.extra_ca_pem = pki.ca_pem;
  LanternmoorConnector c(server.url(), "tok", settings, db);
  test::ConnectorRunner runner(c);
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server.port())));
  EXPECT_TRUE(compressed);
  EXPECT_TRUE(log.contains("INFO - Link compression: permessage-deflate"));
  EXPECT_EQ(reply, R"({"id": 1, "response": {"success": true, "echo": )" + Json(query).dump() + "}}");
  // The TLS handshake is in the count too: the reply itself took far less.
  EXPECT_LT(wire_in.load(), reply_size / 4) << reply_size;
}

}  // namespace
}  // namespace lmc
