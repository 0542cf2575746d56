// --check as an administrator runs it: the real program in a data directory of its own, each
// failure brought about by its real cause, the service played by the development peer, a
// loopback TLS server or a real proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/process.hpp>

#include "support/child_process.h"
#include "support/temp_data_dir.h"
#include "support/posix/test_proxy.h"
#include "support/websocket_test_server.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
namespace bp = boost::process;
using ::testing::HasSubstr;
using ::testing::Not;

// The marks that open a report line, each with its trailing space. They are std::string so that
// kOk + "text" concatenates.
const std::string kOk = "\xE2\x9C\x93 ";
const std::string kFail = "\xE2\x9C\x97 ";
// Has to equal both the section name written to odbcinst.ini and the name --check looks for and
// prints.
const std::string kDriver = "ODBC Driver 17 for SQL Server";

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A machine of its own: data directory, ODBC registry (odbcinst.ini) and trust store.
class Machine {
 public:
  // Both files exist from the start but are empty, so the driver manager finds a registry without
  // drivers instead of the one of the host. A test that needs the driver calls register_driver().
  Machine() {
    fs::create_directories(odbc_dir());
    write_file(odbc_dir() / "odbcinst.ini", "");
    write_file(odbc_dir() / "odbc.ini", "");
  }
  fs::path data_dir() const { return data_.data_dir(); }
  fs::path odbc_dir() const { return data_.program_data() / "odbc"; }

  // Registers the driver under its name; --check only asks the driver manager for the name.
  void register_driver() const {
    write_file(odbc_dir() / "odbcinst.ini",
               "[" + kDriver + "]\nDriver = /usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so\n");
  }
  // OpenSSL reads its default trusted certificates from the file SSL_CERT_FILE names. The setting
  // is only recorded here and takes effect with the next run().
  void trust(const std::string& ca_pem) {
    write_file(data_.program_data() / "ca.pem", ca_pem);
    env_["SSL_CERT_FILE"] = (data_.program_data() / "ca.pem").string();
  }
  // Also for later runs only; an empty optional stands for a variable the child must not have.
  void set(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }

  test::ChildResult run(std::vector<std::string> args, std::string input = {}) const {
    test::ChildRun r;
    r.program = LMC_CONNECTOR_EXE;
    r.args = std::move(args);
    r.stdin_text = std::move(input);
    r.env = {{"PROGRAMDATA", data_.program_data().string()},
             {"ODBCSYSINI", odbc_dir().string()},
             {"ODBCINI", (odbc_dir() / "odbc.ini").string()},
             {"HTTPS_PROXY", std::nullopt},
             {"https_proxy", std::nullopt},
             {"HTTP_PROXY", std::nullopt},
             {"http_proxy", std::nullopt},
             {"LMC_COMPRESSION", std::nullopt}};
    for (const auto& [k, v] : env_) r.env[k] = v;
    auto result = test::run_child(r);
    EXPECT_TRUE(result.started) << result.out;
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // Answers the two prompts through standard input, first the token and then the URL. A failed
  // ASSERT here leaves only this method, and the calling test goes on.
  void configure(const std::string& token, const std::string& url) const {
    const auto r = run({"--configure"}, token + "\n" + url + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

 private:
  test::TempDataDir data_;
  std::map<std::string, std::optional<std::string>> env_;
};

// The development peer on a free port, accepting `token`; its standard input stays open so
// it keeps serving until the test ends.
class DevPeer {
 public:
  explicit DevPeer(const std::string& token, bool compression = true) {
    port_file_ = dir_.program_data() / "peer.port";
    std::vector<std::string> args = {"--token", token, "--port", "0", "--port-file", port_file_.string()};
    if (!compression) args.push_back("--no-compression");
    child_.emplace(bp::exe = LMC_DEV_PEER_EXE, bp::args = args,
                   bp::std_in < input_, bp::std_out > bp::null, bp::std_err > bp::null);
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(port_file_) && fs::file_size(port_file_) > 0; }));
  }
  ~DevPeer() {
    std::error_code ec;
    child_->terminate(ec);
  }
  std::string url() const {
    std::string port = test::read_file(port_file_);
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    return "ws://127.0.0.1:" + port + "/ws/connector";
  }

 private:
  test::TempDataDir dir_;
  fs::path port_file_;
  bp::opstream input_;
  // Optional because the child is started in the constructor's body, once the path of the port
  // file is known.
  std::optional<bp::child> child_;
};

// A final line end adds no entry: "a\nb\n" gives {"a", "b"} and an empty text gives none, so the
// size is the number of report lines. A last line without a line end still counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The report, without the start-up note of a build that has no tray.
std::string report_of(const test::ChildResult& r) {
  // rfind with position 0 tests for a prefix. Only the first line is dropped, and a warning
  // without a line end is returned whole.
  if (r.out.rfind("Warning: ", 0) != 0) return r.out;
  const auto at = r.out.find('\n');
  return at == std::string::npos ? r.out : r.out.substr(at + 1);
}

TEST(SelfCheck, PassesWhenEverythingWorksAndPrintsNoSecret) {
  Machine m;
  m.register_driver();
  const std::string token = "tok-right-7f3a";
  DevPeer peer(token);
  m.configure(token, peer.url());
  const auto r = m.run({"--check"});
  const auto report = report_of(r);
  EXPECT_EQ(r.exit_code, 0) << report << r.err;
  const auto lines = lines_of(report);
  ASSERT_EQ(lines.size(), 9u) << report;
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::StartsWith(kOk));
  EXPECT_THAT(report, HasSubstr("WebSocket handshake with the token is accepted"));
  EXPECT_THAT(report, HasSubstr("TLS not needed"));
  EXPECT_THAT(report, HasSubstr(kOk + "No site policy: every server and action is allowed\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(token)));

  // With a policy, its line says what it allows.
  const auto policy = m.data_dir() / "policy.json";
  write_file(policy, R"({"allowed_servers": ["db1", "10.0.0.0/8"], "allowed_actions": ["execute_query"],
                        "max_reply_bytes": 5000000})");
  const auto with_policy = m.run({"--check"});
  EXPECT_EQ(with_policy.exit_code, 0) << report_of(with_policy);
  EXPECT_THAT(report_of(with_policy),
              HasSubstr(kOk + "Site policy " + policy.string() + ": servers db1, 10.0.0.0/8; actions execute_query, "
                        "ping; replies up to 5000000 bytes; audit journal off; metrics off\n"));
}

TEST(SelfCheck, SaysWhetherTheLinkIsCompressed) {
  struct Case {
    const char* name;
    bool peer_compresses;
    std::optional<std::string> variable;  // LMC_COMPRESSION
    std::string line;                     // the handshake's line and what follows it
  };
  const std::string handshake = kOk + "WebSocket handshake with the token is accepted (compression: ";
  const Case cases[] = {
      {"negotiated", true, std::nullopt, handshake + "permessage-deflate)\n" + kOk + "ODBC driver"},
      {"refused by the peer", false, std::string("sometimes"),
       handshake + "not accepted by the service)\n  \xE2\x86\x92 LMC_COMPRESSION=sometimes is neither on nor off; "
                   "compression stays on (set LMC_COMPRESSION=off to turn it off)\n"},
      {"turned off", true, std::string("off"), handshake + "off by LMC_COMPRESSION)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.register_driver();
    DevPeer peer("tok-deflate", c.peer_compresses);
    m.configure("tok-deflate", peer.url());
    m.set("LMC_COMPRESSION", c.variable);
    const auto r = m.run({"--check"});
    EXPECT_EQ(r.exit_code, 0) << report_of(r) << r.err;
    EXPECT_THAT(report_of(r), HasSubstr(c.line));
  }
}

TEST(SelfCheck, GoesThroughAnAuthenticatingProxyWithVerifiedTls) {
  Machine m;
  m.register_driver();
  const auto pki = test::make_test_pki();
  test::TestServer server(
      [](test::ServerSession& s) -> boost::asio::awaitable<void> {
        // Keeps the session open until the connector ends it, so the check sees an accepted
        // connection and not one dropped by the server.
        for (;;) {
          if (!co_await s.receive()) break;
        }
      },
      test::TestServerOptions::secure(pki));
  test::TestProxy proxy({"carol", "proxy-pw-91", {}});
  // The server's certificate comes from a CA made for this test; without this call the
  // verification would fail, as in the wrong_certificate case below.
  m.trust(pki.ca_pem);
  m.set("HTTPS_PROXY", proxy.url());
  m.configure("tok-proxy", server.url());
  const auto r = m.run({"--check"});
  const auto report = report_of(r);
  EXPECT_EQ(r.exit_code, 0) << report << r.err;
  // The proxy is shown by scheme, address and port only, without the user name and password it
  // requires.
  EXPECT_THAT(report, HasSubstr(kOk + "Proxy http://127.0.0.1:" + std::to_string(proxy.port()) + " resolves"));
  // The target is on loopback too, so this wording is what proves that the connection went through
  // the proxy and not straight to the server.
  EXPECT_THAT(report, HasSubstr(kOk + "TCP connection to 127.0.0.1:" + std::to_string(server.port()) +
                                " opens through proxy http://127.0.0.1:" + std::to_string(proxy.port())));
  EXPECT_THAT(report, HasSubstr(kOk + "TLS certificate of 127.0.0.1 verifies"));
  EXPECT_THAT(r.out + r.err, AllOf(Not(HasSubstr("proxy-pw-91")), Not(HasSubstr("tok-proxy"))));
}

TEST(SelfCheck, EachFailureNamesItsStepAndWhatToDo) {
  const auto untrusted = test::make_test_pki();
  test::TestServer tls_server([](test::ServerSession&) -> boost::asio::awaitable<void> { co_return; },
                              test::TestServerOptions::secure(untrusted));
  DevPeer peer("the-real-token");
  struct Case {
    const char* name;
    std::function<void(Machine&)> arrange;
    std::string failed_line;  // the start of the ✗ line, after the mark
  };
  const Case cases[] = {
      {"no_configuration", [](Machine&) {}, "No configuration: "},
      {"key_file_replaced",
       [](Machine& m) {
         m.configure("tok-1", "ws://127.0.0.1:1/ws/connector");
         write_file(m.data_dir() / ".key", "0123456789abcdef");
       },
       "Configuration cannot be loaded: "},
      {"unusable_url", [](Machine& m) { m.configure("tok-1", "https://svc.example/ws/connector"); },
       "Server URL https://svc.example/ws/connector cannot be used: unsupported URL scheme"},
      {"unresolvable_name", [](Machine& m) { m.configure("tok-1", "wss://no-such-host.invalid/ws/connector"); },
       "Host no-such-host.invalid does not resolve: name resolution: "},
      {"closed_port",
       [](Machine& m) { m.configure("tok-1", "ws://127.0.0.1:" + std::to_string(test::closed_port()) + "/ws/connector"); },
       "TCP connection to 127.0.0.1:"},
      {"wrong_certificate", [&](Machine& m) { m.configure("tok-1", tls_server.url()); },
       "TLS with 127.0.0.1 fails: TLS handshake: certificate verify failed"},
      {"token_refused", [&](Machine& m) { m.configure("a-wrong-token", peer.url()); },
       "The service refused the connector token: refused by the service (received close code 4001"},
      {"malformed_policy",
       [&](Machine& m) {
         m.configure("the-real-token", peer.url());
         write_file(m.data_dir() / "policy.json", "{\n  \"allowed_actions\": [\"execute_query\"],\n"
                                                  "  \"denied_actions\": [\"copy_database\"]\n}\n");
       },
       "Site policy cannot be used: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.register_driver();
    c.arrange(m);
    const auto r = m.run({"--check"});
    const auto report = report_of(r);
    EXPECT_EQ(r.exit_code, 1) << report;
    // One ✗ line with its advice right below it; every line is ✓ or ✗.
    const auto lines = lines_of(report);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(kFail + c.failed_line, 0) == 0) {
        ++failed;
        ASSERT_LT(i + 1, lines.size());
        EXPECT_THAT(lines[i + 1], ::testing::StartsWith("  \xE2\x86\x92 "));
      } else {
        EXPECT_TRUE(lines[i].rfind(kOk, 0) == 0 || lines[i].rfind(kFail, 0) == 0 || lines[i].rfind("  \xE2\x86\x92 ", 0) == 0)
            << lines[i];
      }
    }
    EXPECT_EQ(failed, 1u) << report;
    EXPECT_THAT(report, HasSubstr(kOk + "ODBC driver \"" + kDriver + "\" is registered"));
    EXPECT_THAT(r.out + r.err, AllOf(Not(HasSubstr("tok-1")), Not(HasSubstr("a-wrong-token"))));
  }
}

TEST(SelfCheck, ADriverThatIsNotRegisteredFails) {
  Machine m;  // an odbcinst.ini without the driver
  const auto r = m.run({"--ch"});  // a unique prefix, like every option
  const auto report = report_of(r);
  EXPECT_EQ(r.exit_code, 1);
  // Nothing is configured on this machine either, so the exit code alone does not tell which step
  // failed. The text runs across the line end to require the advice directly below.
  EXPECT_THAT(report, HasSubstr(kFail + "ODBC driver \"" + kDriver + "\" is not registered with the ODBC driver manager\n  \xE2\x86\x92 "));
}

}  // namespace
}  // namespace lmc
