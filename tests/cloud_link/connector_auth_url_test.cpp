#include <gtest/gtest.h>

#include "cloud_link/auth_url.h"

namespace lmc {
namespace {

struct AuthUrlCase {
  const char* server_url;
  const char* token;
  const char* expected;
};

class AuthUrl : public ::testing::TestWithParam<AuthUrlCase> {};

TEST_P(AuthUrl, AppendsEncodedKeyAndVersion) {
  const auto& c = GetParam();
  EXPECT_EQ(build_auth_url(c.server_url, c.token), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthUrl,
    ::testing::Values(
        AuthUrlCase{"wss://host/ws/connector", "tok123", "wss://host/ws/connector?key=tok123&version=3.3.0"},
        AuthUrlCase{"wss://host/ws/connector?org=7", "tok123", "wss://host/ws/connector?org=7&key=tok123&version=3.3.0"},
        // A "?" anywhere counts, even at the very end.
        AuthUrlCase{"ws://host/ws?", "t", "ws://host/ws?&key=t&version=3.3.0"},
        // "&" and "#" would add a parameter or cut the query off; "=" and "+" change meaning.
        AuthUrlCase{"wss://host/ws", "a&b#c", "wss://host/ws?key=a%26b%23c&version=3.3.0"},
        AuthUrlCase{"wss://host/ws", "x=y+z/?%", "wss://host/ws?key=x%3Dy%2Bz%2F%3F%25&version=3.3.0"},
        // Unreserved characters stay as they are; others go byte by byte in upper-case hex.
        AuthUrlCase{"wss://host/ws", "AZaz09-._~", "wss://host/ws?key=AZaz09-._~&version=3.3.0"},
        AuthUrlCase{"wss://host/ws", "a b\xC3\xA9", "wss://host/ws?key=a%20b%C3%A9&version=3.3.0"},
        AuthUrlCase{"wss://host/ws", "", "wss://host/ws?key=&version=3.3.0"}));

}  // namespace
}  // namespace lmc
