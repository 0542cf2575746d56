// The connector's health and metrics read by a real Prometheus on loopback, scraping every
// second: the connector's job is up, the connected gauge follows a drop of the link and its
// return, /healthz answers 503 during the back-off and 200 after the reconnection, and promtool
// passes the exposition. Without Prometheus the test says so, and fails when CI is set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "app/json.h"
#include "cloud_link/connector_host.h"
#include "cloud_link/site_policy.h"
#include "cloud_link/connector_test_support.h"
#include "support/http_get.h"
#include "support/recording_database.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"
#ifdef _WIN32
#include "support/windows/host_commands.h"
#else
#include "platform/process.h"
#endif

namespace lmc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct ShellResult {
  bool finished = false;
  int exit_code = -1;
  std::string out;
};

// A script in the host's shell: Prometheus and promtool are host programs, also for the
// Windows build under Wine.
ShellResult host_shell(const std::string& script, std::chrono::milliseconds limit = 20s) {
#ifdef _WIN32
  const test::HostResult r = test::run_host(script, limit);
  return {r.finished, r.exit_code, r.out};
#else
  const platform::ProcessResult r = platform::run_process({"/bin/sh", "-c", script + " 2>&1"}, limit);
  return {r.started && !r.timed_out, r.exit_code, r.out + r.err};
#endif
}

std::string url_encoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Prometheus on 127.0.0.1 with a private data folder, scraping the connector every second.
class Prometheus {
 public:
  explicit Prometheus(unsigned short target_port) : port_(test::free_loopback_port()) {
    const std::string script =
        "command -v prometheus >/dev/null || { echo 'prometheus is not installed (scripts/install-deps)'; exit 3; }\n"
        "dir=$(mktemp -d \"${TMPDIR:-/tmp}/lmc-prometheus-XXXXXX\") && cd \"$dir\" || exit 4\n"
        "printf '%s\\n' 'global:' '  scrape_interval: 1s' '  evaluation_interval: 1s' 'scrape_configs:' "
        "'  - job_name: connector' '    static_configs:' \"      - targets: ['127.0.0.1:" +
        std::to_string(target_port) +
        "']\" > prometheus.yml\n"
        "nohup prometheus --config.file=prometheus.yml --storage.tsdb.path=data --web.listen-address=127.0.0.1:" +
        std::to_string(port_) + " >prometheus.out 2>&1 </dev/null &\n"
        "echo \"$! $dir\"\n";
    const ShellResult r = host_shell(script);
    std::istringstream words(r.out);
    if (!r.finished || r.exit_code != 0 || !(words >> pid_ >> dir_)) {
      why_ = "prometheus could not be started: " + r.out;
      return;
    }
    if (!test::wait_until([&] { return test::http_get(port_, "/-/ready", 1s).status == 200; }, 20s)) {
      why_ = "prometheus did not become ready: " + log();
    }
  }
  ~Prometheus() {
    if (pid_ > 0) host_shell("kill " + std::to_string(pid_) + "; sleep 0.5; kill -9 " + std::to_string(pid_) + " 2>/dev/null; rm -rf '" + dir_ + "'");
  }
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  // Empty when it runs and is ready.
  const std::string& unavailable() const { return why_; }
  std::string log() const { return host_shell("cat '" + dir_ + "/prometheus.out'").out; }

  // The instant query's one value; nullopt when it has none (yet).
  std::optional<double> value(const std::string& query) const {
    const test::HttpAnswer a = test::http_get(port_, "/api/v1/query?query=" + url_encoded(query), 2s);
    if (a.status != 200) return std::nullopt;
    try {
      const Json result = Json::parse(a.body)["data"]["result"];
      if (!result.is_array() || result.size() != 1) return std::nullopt;
      return std::stod(result[0]["value"][1].get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  bool shows(const std::string& query, double expected, std::chrono::milliseconds limit = 15s) const {
    return test::wait_until([&] { return value(query) == expected; }, limit);
  }

 private:
  unsigned short port_;
  long pid_ = 0;
  std::string dir_;
  std::string why_;
};

#define SKIP_OR_FAIL_UNLESS_AVAILABLE(why)                                        \
  do {                                                                            \
    if (!(why).empty()) {                                                         \
      if (std::getenv("CI") != nullptr) FAIL() << (why);                          \
      GTEST_SKIP() << (why);                                                      \
    }                                                                             \
  } while (false)

TEST(Prometheus, ScrapesTheConnectorAndFollowsTheLinkDownAndUp) {
  // Started before any socket of the test is open: what it inherited would keep a dropped
  // link open for as long as it runs.
  const unsigned short metrics_port = test::free_loopback_port();
  Prometheus prometheus(metrics_port);

  std::atomic<bool> drop{false};
  std::atomic<int> sessions{0};
  test::TestServer server([&](test::ServerSession& s) -> asio::awaitable<void> {
    if (sessions++ == 0) {
      // Something to count: a ping and an action the connector does not know.
      co_await s.send(R"({"action": "ping", "id": 1})");
      co_await s.receive();
      co_await s.send(R"({"action": "shred", "id": 2})");
      co_await s.receive();
      while (!drop) co_await s.sleep(20ms);
      s.drop();
      co_return;
    }
    // Served until the connector closes the link at the end.
    while (co_await s.receive()) {
    }
  });

  test::TempDataDir data;
  ConnectorSettings settings = test::fast_settings();
  // A back-off of three seconds: long enough for a scrape every second to see the link down.
  settings.reconnect_delay = 3000;
  settings.max_reconnect_delay = 3000;
  settings.policy = std::make_shared<const SitePolicy>(SitePolicy::parse(
      R"({"metrics": {"listen": "127.0.0.1:)" + std::to_string(metrics_port) + R"("}})", "policy.json"));
  ConnectorHost host(server.url(), "metrics-token", settings, std::make_unique<test::RecordingDatabase>());
  host.start();
  ASSERT_EQ(host.metrics_port(), metrics_port);
  ASSERT_TRUE(test::wait_until([&] { return host.connected(); }, 20s));

  // promtool reads the exposition as the host's own client fetched it.
  const ShellResult lint = host_shell(
      "command -v promtool >/dev/null || { echo 'promtool is not installed (scripts/install-deps)'; exit 3; }\n"
      "python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' "
      "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics | promtool check metrics");
  SKIP_OR_FAIL_UNLESS_AVAILABLE(lint.exit_code == 3 ? lint.out : std::string());
  EXPECT_EQ(lint.exit_code, 0) << lint.out;

  SKIP_OR_FAIL_UNLESS_AVAILABLE(prometheus.unavailable());
  EXPECT_TRUE(prometheus.shows(R"(up{job="connector"})", 1)) << prometheus.log();
  EXPECT_TRUE(prometheus.shows("lanternmoor_connector_connected", 1));
  EXPECT_TRUE(prometheus.shows(R"(lanternmoor_connector_requests_total{action="unknown",outcome="failure"})", 1));

  drop = true;
  test::HttpAnswer health;
  EXPECT_TRUE(test::wait_until([&] { return (health = test::http_get(metrics_port, "/healthz")).status == 503; }, 5s));
  EXPECT_NE(health.body.find("connection lost; next attempt in "), std::string::npos) << health.body;
  EXPECT_TRUE(prometheus.shows("lanternmoor_connector_connected", 0, 3s));

  EXPECT_TRUE(test::wait_until([&] { return (health = test::http_get(metrics_port, "/healthz")).status == 200; }, 10s));
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_TRUE(prometheus.shows("lanternmoor_connector_connected", 1));
  EXPECT_TRUE(prometheus.shows("lanternmoor_connector_connections_total", 2));
  EXPECT_EQ(prometheus.value(R"(up{job="connector"})"), 1);
}

}  // namespace
}  // namespace lmc
