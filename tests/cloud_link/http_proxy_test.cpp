// The outbound HTTP proxy: which connections take it, and with what credentials. The tunnel
// through a real proxy is tested in posix/, where the proxy can run.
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
#include "support/websocket_test_server.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using test::ServerSession;
using test::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

struct ChoiceCase {
  const char* name;
  ProxyEnvironment env;
  bool secure;
  const char* host;
  const char* port;
  const char* expected;  // the proxy's display form, "direct", or "error: <fragment>"
};

TEST(ProxyChoice, FollowsTheVariablesForTheSchemeAndTheExemptions) {
  const ChoiceCase cases[] = {
      {"nothing_set", {}, true, "svc.example", "443", "direct"},
      {"wss_takes_https_proxy", {"http://proxy.corp:3128", "", ""}, true, "svc.example", "443", "http://proxy.corp:3128"},
      {"ws_takes_http_proxy", {"", "http://proxy.corp:8080", ""}, false, "svc.example", "80", "http://proxy.corp:8080"},
      {"wss_ignores_http_proxy", {"", "http://proxy.corp:8080", ""}, true, "svc.example", "443", "direct"},
      {"ws_ignores_https_proxy", {"http://proxy.corp:3128", "", ""}, false, "svc.example", "80", "direct"},
      {"bare_host_and_port", {"proxy.corp:3128", "", ""}, true, "svc.example", "443", "http://proxy.corp:3128"},
      {"default_port", {"http://proxy.corp", "", ""}, true, "svc.example", "443", "http://proxy.corp:80"},
      {"loopback_is_not_exempt", {"http://proxy.corp:3128", "", ""}, true, "127.0.0.1", "443", "http://proxy.corp:3128"},
      {"star_exempts_all", {"http://proxy.corp:3128", "", "*"}, true, "svc.example", "443", "direct"},
      {"exact_host", {"http://p:1", "", "other.test, svc.example"}, true, "svc.example", "443", "direct"},
      {"domain_covers_subdomains", {"http://p:1", "", "example"}, true, "svc.example", "443", "direct"},
      {"leading_dot_domain", {"http://p:1", "", ".example"}, true, "svc.example", "443", "direct"},
      {"star_dot_domain", {"http://p:1", "", "*.example"}, true, "a.svc.example", "443", "direct"},
      {"suffix_is_not_a_domain", {"http://p:1", "", "example"}, true, "svcexample", "443", "http://p:1"},
      {"names_ignore_case", {"http://p:1", "", "SVC.Example"}, true, "svc.EXAMPLE", "443", "direct"},
      {"named_loopback_address", {"http://p:1", "", "127.0.0.1"}, false, "127.0.0.1", "80", "direct"},
      {"localhost_is_not_the_address", {"http://p:1", "", "localhost"}, true, "127.0.0.1", "443", "http://p:1"},
      {"ipv6_entry", {"http://p:1", "", "[::1]"}, true, "::1", "443", "direct"},
      {"entry_port_must_match", {"http://p:1", "", "svc.example:8443"}, true, "svc.example", "443", "http://p:1"},
      {"entry_port_matches", {"http://p:1", "", "svc.example:8443"}, true, "svc.example", "8443", "direct"},
      {"tls_to_the_proxy_unsupported", {"https://proxy.corp:3128", "", ""}, true, "svc.example", "443",
       "error: HTTPS_PROXY: only http:// proxies"},
      {"socks_unsupported", {"", "socks5://u:pw@proxy.corp:1080", ""}, false, "svc.example", "80",
       "error: HTTP_PROXY: only http:// proxies"},
      {"no_host", {"http://:3128", "", ""}, true, "svc.example", "443", "error: HTTPS_PROXY names no proxy host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto choice = choose_proxy(c.env, c.secure, c.host, c.port);
    const std::string expected = c.expected;
    if (expected == "direct") {
      EXPECT_FALSE(choice.proxy.has_value()) << choice.proxy->display;
      EXPECT_EQ(choice.error, "");
    } else if (expected.rfind("error: ", 0) == 0) {
      EXPECT_FALSE(choice.proxy.has_value());
      EXPECT_THAT(choice.error, HasSubstr(expected.substr(7)));
      EXPECT_THAT(choice.error, Not(HasSubstr("pw")));
    } else {
      ASSERT_TRUE(choice.proxy.has_value()) << choice.error;
      EXPECT_EQ(choice.proxy->display, expected);
      EXPECT_EQ(choice.proxy->authorization, "");
    }
  }
}

TEST(ProxyChoice, CredentialsBecomeBasicAuthorizationAndStayOutOfTheDisplay) {
  // "u@x" and "p:ss/w" percent-encoded, as a URL's user part must be.
  const auto choice = choose_proxy({"http://u%40x:p%3Ass%2Fw@proxy.corp:3128", "", ""}, true, "svc.example", "443");
  ASSERT_TRUE(choice.proxy.has_value()) << choice.error;
  EXPECT_EQ(choice.proxy->display, "http://proxy.corp:3128");
  EXPECT_EQ(choice.proxy->authorization, "Basic dUB4OnA6c3Mvdw==");  // base64 of "u@x:p:ss/w"
}

}  // namespace
}  // namespace lmc
