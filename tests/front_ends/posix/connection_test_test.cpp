// The window's token check against real servers on loopback: the development peer (right and
// wrong token), and test servers that close in other ways, stay silent, or are not there.
#include <gtest/gtest.h>

#include "support/websocket_test_server.h"
#include "support/posix/background_process.h"
#include "front_ends/config_window/connection_test.h"

namespace lmc {
namespace {

using namespace std::chrono_literals;
using Outcome = ConnectionVerdict::Outcome;

const ConnectionTestTimes kQuick{2s, 2s, 2s};

TEST(ConnectionTest, TheDevelopmentPeerAcceptsTheRightTokenAndRefusesAWrongOneByItsCloseCode) {
  test::DevPeer peer("right-token");
  const auto accepted = test_service_connection(peer.url(), "right-token", kQuick);
  EXPECT_EQ(accepted.outcome, Outcome::accepted) << accepted.error;
  // The peer completes the handshake for a wrong token, then closes with 4001: not a success.
  const auto refused = test_service_connection(peer.url(), "wrong-token", kQuick);
  EXPECT_EQ(refused.outcome, Outcome::refused) << refused.error;
  EXPECT_NE(peer.errors().find("refused a connection"), std::string::npos) << peer.errors();
}

TEST(ConnectionTest, ClosesOtherThanTheRefusalAreConnectionFailures) {
  struct Case {
    const char* name;
    std::uint16_t code;
    std::string reason;
  };
  const Case cases[] = {
      {"a normal close right after opening", 1000, ""},
      {"a policy close", 1008, "not allowed"},
      // "4001" in the text, not as the code: still no authentication failure.
      {"a close naming port 4001", 1011, "try port 4001"},
  };
  for (const Case& c : cases) {
    test::TestServer server([&](test::ServerSession& s) -> boost::asio::awaitable<void> {
      co_await s.close(c.code, c.reason);
    });
    const auto verdict = test_service_connection(server.url(), "token", kQuick);
    EXPECT_EQ(verdict.outcome, Outcome::failed) << c.name;
    EXPECT_NE(verdict.error.find("close code " + std::to_string(c.code)), std::string::npos) << c.name << ": " << verdict.error;
  }
}

TEST(ConnectionTest, AnUnreachablePortFailsAtOnceWithTheCause) {
  const auto verdict =
      test_service_connection("ws://127.0.0.1:" + std::to_string(test::closed_port()) + "/ws/connector", "token");
  EXPECT_EQ(verdict.outcome, Outcome::failed);
  EXPECT_NE(verdict.error.find("connect"), std::string::npos) << verdict.error;
}

TEST(ConnectionTest, ASilentServerEndsAtTheOpeningTimeOutOfTenSeconds) {
  test::TestServer silent([](test::ServerSession&) -> boost::asio::awaitable<void> { co_return; },
                          test::TestServerOptions::silent());
  const auto verdict = test_service_connection(silent.url(), "token");
  EXPECT_EQ(verdict.outcome, Outcome::failed);
  EXPECT_EQ(verdict.error, "no answer from the server within 10 seconds");
}

TEST(ConnectionTest, NeitherTheTokenNorTheUrlReachTheFailureText) {
  const auto verdict = test_service_connection("wss://bad host/ws?x=secret-token", "secret-token", kQuick);
  EXPECT_EQ(verdict.outcome, Outcome::failed);
  EXPECT_EQ(verdict.error.find("secret-token"), std::string::npos) << verdict.error;
}

}  // namespace
}  // namespace lmc
