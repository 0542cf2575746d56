// The step-wise look at the cloud service against real loopback servers: where each kind of
// trouble shows, and that no step's text holds the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_link/service_probe.h"
#include "support/websocket_test_server.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using test::ServerSession;
using test::TestServer;
using ::testing::HasSubstr;
using Outcome = ProbeStepResult::Outcome;

constexpr const char* kToken = "SECRET-tok&x";

TestServer::Handler stays_open() {
  return [](ServerSession& s) -> asio::awaitable<void> {
    for (;;) {
      if (!co_await s.receive()) break;
    }
  };
}

TestServer::Handler closes_with(std::uint16_t code, std::string reason) {
  return [code, reason](ServerSession& s) -> asio::awaitable<void> { co_await s.close(code, reason); };
}

TEST(ServiceProbe, ReportsTheStepWhereTroubleShows) {
  const auto pki = test::make_test_pki();
  TestServer open_server(stays_open());
  TestServer refusing(closes_with(4001, "Invalid connector token"));
  TestServer failing(closes_with(1011, "internal"));
  TestServer naming_4001(closes_with(1011, "try port 4001"));
  TestServer declining(stays_open(), test::TestServerOptions::rejecting(404));
  TestServer secure(stays_open(), test::TestServerOptions::secure(pki));
  struct Case {
    const char* name;
    std::string url;
    std::string ca;
    ProbeStep last;
    Outcome outcome;
    std::string fragment;
  };
  const Case cases[] = {
      {"accepted", open_server.url(), "", ProbeStep::token, Outcome::passed, ""},
      {"accepted_over_tls", secure.url(), pki.ca_pem, ProbeStep::token, Outcome::passed, ""},
      {"token_refused", refusing.url(), "", ProbeStep::token, Outcome::failed, "refused by the service (received close code 4001"},
      {"closed_otherwise", failing.url(), "", ProbeStep::token, Outcome::failed, "ended the connection (received close code 1011"},
      // Only the close code counts as a refusal, never a "4001" in the reason.
      {"reason_naming_4001", naming_4001.url(), "", ProbeStep::token, Outcome::failed, "ended the connection (received close code 1011"},
      {"handshake_declined", declining.url(), "", ProbeStep::handshake, Outcome::failed, "declined with HTTP 404"},
      {"untrusted_certificate", secure.url(), test::make_test_pki().ca_pem, ProbeStep::tls, Outcome::failed,
       "certificate verify failed"},
      {"closed_port", "ws://127.0.0.1:" + std::to_string(test::closed_port()) + "/ws", "", ProbeStep::connect,
       Outcome::failed, "connect: Connection refused"},
      {"unresolvable", "wss://no-such-host.invalid/ws/connector", "", ProbeStep::resolve, Outcome::failed,
       "name resolution"},
      {"not_a_websocket_url", "https://svc.example/ws", "", ProbeStep::server_url, Outcome::failed, "scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProbeOptions options;
    options.extra_ca_pem = c.ca;
    options.proxy = ProxyEnvironment{};  // direct, whatever this machine's environment says
    options.settle_time = std::chrono::milliseconds(500);
    const auto r = probe_service(c.url, kToken, options);
    ASSERT_FALSE(r.steps.empty());
    EXPECT_EQ(r.steps.back().step, c.last);
    EXPECT_EQ(r.steps.back().outcome, c.outcome) << r.steps.back().detail;
    EXPECT_THAT(r.steps.back().detail, HasSubstr(c.fragment));
    EXPECT_EQ(r.accepted(), c.outcome == Outcome::passed);
    EXPECT_EQ(r.token_refused, std::string(c.name) == "token_refused");
    for (std::size_t i = 0; i + 1 < r.steps.size(); ++i) {
      EXPECT_NE(r.steps[i].outcome, Outcome::failed) << r.steps[i].detail;
      // A plain ws:// URL needs no TLS; the step says so rather than passing.
      if (r.steps[i].step == ProbeStep::tls) {
        EXPECT_EQ(r.steps[i].outcome == Outcome::not_applicable, !r.secure);
      }
    }
    for (const auto& s : r.steps) EXPECT_THAT(s.detail, ::testing::Not(HasSubstr("SECRET")));
  }
  // The refused probe reached the server with the token in its query, as the connector does.
  ASSERT_FALSE(refusing.targets().empty());
  EXPECT_EQ(test::query_param(refusing.targets().front(), "key"), kToken);
}

}  // namespace
}  // namespace lmc
