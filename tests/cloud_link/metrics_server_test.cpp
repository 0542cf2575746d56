// The health and metrics server on a loop of its own, as the connector host runs it: what each
// path answers, how /healthz words the link's state, the counters a request adds, the bound on
// clients served at once, and an address that cannot be bound.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "cloud_link/connector_host.h"
#include "cloud_link/connector_test_support.h"
#include "cloud_link/metrics_server.h"
#include "cloud_link/site_policy.h"
#include "cloud_link/telemetry.h"
#include "platform/process.h"
#include "support/http_get.h"
#include "support/log_capture.h"
#include "support/recording_database.h"

namespace lmc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using LinkFault = ConnectorObserver::LinkFault;

class MetricsServing : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(io_.get_executor(), "127.0.0.1", 0, telemetry_);
    work_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    asio::post(io_, [this] { server_.reset(); });
    work_.join();
  }
  unsigned short port() const { return server_->port(); }

  test::RecordingDatabase database_;
  std::shared_ptr<ConnectorTelemetry> telemetry_ = std::make_shared<ConnectorTelemetry>(nullptr, &database_);
  asio::io_context io_;
  std::optional<MetricsServer> server_;
  std::thread work_;
};

TEST_F(MetricsServing, AnswersHealthMetricsAndNothingElse) {
  struct Case {
    const char* target;
    int status;
    const char* content_type;
  };
  const Case cases[] = {
      {"/healthz", 503, "text/plain; charset=utf-8"},
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"/metrics?name[]=up", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"/", 404, "text/plain; charset=utf-8"},
      {"/metrics/", 404, "text/plain; charset=utf-8"},
      {"/../healthz", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const test::HttpAnswer a = test::http_get(port(), c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.content_type, c.content_type) << c.target;
  }
  telemetry_->connected();
  EXPECT_EQ(test::http_get(port(), "/healthz").body, "ok\n");
}

TEST(ConnectorHealth, SaysWhyTheLinkIsDown) {
  const auto later = std::chrono::steady_clock::now() + 5s;
  struct Case {
    std::function<void(ConnectorTelemetry&)> then;
    const char* reason;
  };
  const Case cases[] = {
      {[](ConnectorTelemetry&) {}, "connecting"},
      {[](ConnectorTelemetry& t) { t.attempting(); }, "connecting"},
      {[](ConnectorTelemetry& t) { t.connected(); }, "ok"},
      {[&](ConnectorTelemetry& t) { t.waiting(later, LinkFault::failed); }, "connection failed; next attempt in 5 s"},
      {[&](ConnectorTelemetry& t) { t.waiting(later, LinkFault::token_refused); },
       "token refused by the service; next attempt in 5 s"},
      {[&](ConnectorTelemetry& t) { t.waiting(later, LinkFault::none); }, "connection lost; next attempt in 5 s"},
      {[](ConnectorTelemetry& t) { t.stopped(); }, "stopped"},
  };
  for (const Case& c : cases) {
    ConnectorTelemetry telemetry(nullptr, nullptr);
    c.then(telemetry);
    EXPECT_EQ(telemetry.health().reason, c.reason);
    EXPECT_EQ(telemetry.health().up, std::string(c.reason) == "ok");
  }
  ConnectorTelemetry unconfigured(nullptr, nullptr, false);
  unconfigured.connected();
  EXPECT_EQ(unconfigured.health().reason, "not configured");
}

// The sample's value in an exposition; nullopt when it has none.
std::optional<double> sample(const std::string& text, const std::string& series) {
  const std::string line_start = series + " ";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.rfind(line_start, 0) == 0) return std::stod(line.substr(line_start.size()));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return std::nullopt;
}

TEST(ConnectorMetrics, CountRequestsByActionAndOutcome) {
  ConnectorTelemetry telemetry(nullptr, nullptr);
  auto done = [&](const char* action, bool success, std::chrono::milliseconds took, PolicyRefusal refusal = {}) {
    RequestRecord r;
    r.action = action;
    r.success = success;
    r.duration = took;
    r.refusal = refusal;
    r.reply_bytes = 100;
    r.rows = 2;
    telemetry.request_done(r);
  };
  done("execute_query", true, 3ms);
  done("execute_query", false, 700ms);
  done("execute_query", false, 0ms, PolicyRefusal::server);
  done("copy_database", false, 0ms, PolicyRefusal::action);
  done("no such action", false, 0ms);
  const std::string text = telemetry.exposition();
  const std::string q = R"(action="execute_query")";
  EXPECT_EQ(sample(text, "lanternmoor_connector_requests_total{" + q + R"(,outcome="success"})"), 1);
  EXPECT_EQ(sample(text, "lanternmoor_connector_requests_total{" + q + R"(,outcome="failure"})"), 1);
  EXPECT_EQ(sample(text, "lanternmoor_connector_requests_total{" + q + R"(,outcome="refused"})"), 1);
  // An action the protocol does not name is counted under one label.
  EXPECT_EQ(sample(text, R"(lanternmoor_connector_requests_total{action="unknown",outcome="failure"})"), 1);
  // The buckets count every request at or below their bound.
  EXPECT_EQ(sample(text, "lanternmoor_connector_request_duration_seconds_bucket{" + q + R"(,le="0.001"})"), 1);
  EXPECT_EQ(sample(text, "lanternmoor_connector_request_duration_seconds_bucket{" + q + R"(,le="0.005"})"), 2);
  EXPECT_EQ(sample(text, "lanternmoor_connector_request_duration_seconds_bucket{" + q + R"(,le="0.5"})"), 2);
  EXPECT_EQ(sample(text, "lanternmoor_connector_request_duration_seconds_bucket{" + q + R"(,le="1"})"), 3);
  EXPECT_EQ(sample(text, "lanternmoor_connector_request_duration_seconds_bucket{" + q + R"(,le="+Inf"})"), 3);
  EXPECT_NEAR(*sample(text, "lanternmoor_connector_request_duration_seconds_sum{" + q + "}"), 0.703, 1e-9);
  EXPECT_EQ(sample(text, "lanternmoor_connector_reply_bytes_total{" + q + "}"), 300);
  EXPECT_EQ(sample(text, "lanternmoor_connector_rows_total{" + q + "}"), 6);
  EXPECT_EQ(sample(text, R"(lanternmoor_connector_policy_refusals_total{kind="server"})"), 1);
  EXPECT_EQ(sample(text, R"(lanternmoor_connector_policy_refusals_total{kind="action"})"), 1);
  EXPECT_EQ(sample(text, R"(lanternmoor_connector_policy_refusals_total{kind="reply_size"})"), 0);
  EXPECT_TRUE(sample(text, "lanternmoor_connector_resident_memory_bytes").value_or(0) > 0);
  if (const auto handles = platform::open_handle_count()) {
    EXPECT_GT(sample(text, "lanternmoor_connector_open_handles").value_or(0), 0);
  } else {
    // Where the system does not count them (Wine counts no handles), the gauge is left out.
    EXPECT_EQ(text.find("lanternmoor_connector_open_handles"), std::string::npos);
  }
#ifndef _WIN32
  EXPECT_TRUE(platform::open_handle_count().has_value());
#endif
}

TEST_F(MetricsServing, ServesAtMostEightClientsAtOnceAndTheNextWhenOneLeaves) {
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < MetricsServer::kMaxClients; ++i) {
    idle.emplace_back(io).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
  }
  // Each idle client has been taken: the server is at its bound before the next one comes.
  ASSERT_TRUE(test::wait_until([&] { return test::http_get(port(), "/healthz", 300ms).status == 0; }, 5s));
  idle.front().close();
  EXPECT_EQ(test::http_get(port(), "/healthz", 3s).status, 503);
}

TEST(MetricsHost, AnAddressThatCannotBeBoundIsLoggedAndTheConnectorRunsOn) {
  test::TempDataDir data;
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  test::TestServer server([](test::ServerSession& s) -> asio::awaitable<void> {
    while (co_await s.receive()) {
    }
  });
  ConnectorSettings settings = test::fast_settings();
  settings.policy = std::make_shared<const SitePolicy>(
      SitePolicy::parse(R"({"metrics": {"listen": ")" + listen + R"("}})", "policy.json"));
  test::LogCapture log;
  ConnectorHost host(server.url(), "metrics-token", settings, std::make_unique<test::RecordingDatabase>());
  host.start();
  EXPECT_EQ(host.metrics_port(), 0);
  EXPECT_TRUE(test::wait_until([&] { return host.connected(); }));
  bool logged = false;
  for (const std::string& line : log.lines()) {
    logged = logged || (line.rfind("ERROR - cannot listen for health and metrics on " + listen, 0) == 0 &&
                        line.find("the connector runs without health and metrics") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace lmc
