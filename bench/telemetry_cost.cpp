// What the audit journal and the health and metrics server cost a request, measured in one run:
// two connectors, each in a process of its own as the product runs, one with the site's journal
// (with query text) and metrics on and one without, both served by this program as the cloud
// service, taking turns. The connector with metrics is scraped once a second throughout, as
// Prometheus would.
//
//   eval "$(scripts/test-services env)" && build/release/bench/bench_telemetry_cost [rows] [runs] [pings]
//
// Defaults: 1,000,000 rows of integer, float and text, 5 runs (medians); 10,000 sequential ping
// round trips in each of 7 rounds (medians). Prints the wall-clock time of each path and the
// CPU time its connector spent, and the ratios "on / off" of both (the target: at most 1.05x);
// then, in this process, what keeping the records adds to the loop's own work per request.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/constants.h"
#include "app/log.h"
#include "cloud_link/audit_journal.h"
#include "cloud_link/connector_host.h"
#include "cloud_link/request_dispatcher.h"
#include "cloud_link/site_policy.h"
#include "cloud_link/telemetry.h"
#include "database/sqlserver_executor.h"
#include "platform/process.h"
#include "bench_figures.h"
#include "test_database.h"
#include "wire/encoder.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

using lmc::bench::median;
// The child: a connector host as the programs run it, until it is ended.
int serve(const std::string& url, unsigned short metrics_port) {
  lmc::logger().set_level(spdlog::level::warn);
  lmc::ensure_app_data_dir();
  lmc::ConnectorSettings settings;
  settings.ping_interval = 3600;  // the peer reads only while it measures
  if (metrics_port != 0) {
    settings.policy = std::make_shared<const lmc::SitePolicy>(lmc::SitePolicy::parse(
        R"({"audit": {"enabled": true, "include_query_text": true}, "metrics": {"listen": "127.0.0.1:)" +
            std::to_string(metrics_port) + R"("}})",
        "policy.json"));
  }
  lmc::ConnectorHost host(url, "bench-token", settings, std::make_unique<lmc::SQLServerExecutor>());
  host.start();
  ::pause();
  return 0;
}

// A connector in its own process, dialling this one, and this side of its link.
class Connector {
 public:
  Connector(asio::io_context& io, const char* self, const std::filesystem::path& data, unsigned short metrics_port)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        pid_(spawn(self, data, acceptor_.local_endpoint().port(), metrics_port)),
        ws_(acceptor_.accept()) {
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.read_message_max(0);
    ws_.accept();
    ws_.text(true);
  }
  ~Connector() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // The CPU time the connector's threads have had so far, in seconds (the scheduler's own
  // count, finer than the tick-based one): steadier than the wall clock on a loaded machine.
  double cpu_seconds() const {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream stat(task.path() / "schedstat");
      double ns = 0;
      if (stat >> ns) total += ns / 1e9;
    }
    return total;
  }

  // Seconds from sending the request to having its whole reply.
  double round_trip(const std::string& request) {
    reply_.clear();
    const auto start = Clock::now();
    ws_.write(asio::buffer(request));
    ws_.read(reply_);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string_view got(static_cast<const char*>(reply_.cdata().data()), reply_.size());
    if (got.find(R"("success": true)") == std::string_view::npos) {
      throw std::runtime_error("the connector answered: " + std::string(got.substr(0, 400)));
    }
    return took;
  }
  // Sequential round trips per second.
  double rate(const std::string& request, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      ws_.write(asio::buffer(request));
      ws_.read(reply_);
      reply_.consume(reply_.size());
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  static pid_t spawn(const char* self, const std::filesystem::path& data, unsigned short port,
                     unsigned short metrics_port) {
    std::filesystem::create_directories(data);
    ::setenv("PROGRAMDATA", data.c_str(), 1);
    std::vector<std::string> args = {self, "--serve", "ws://127.0.0.1:" + std::to_string(port) + "/ws/connector",
                                     std::to_string(metrics_port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start a connector process");
    }
    return pid;
  }

  tcp::acceptor acceptor_;
  pid_t pid_ = 0;
  Ws ws_;
  beast::flat_buffer reply_;
};

// Reads /metrics once a second, as a monitoring system would, until stopped.
class Scraper {
 public:
  explicit Scraper(unsigned short port) : thread_([this, port] { loop(port); }) {}
  ~Scraper() {
    stop_ = true;
    thread_.join();
  }
  int scrapes() const { return scrapes_; }

 private:
  void loop(unsigned short port) {
    while (!stop_) {
      try {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        http::request<http::empty_body> req{http::verb::get, "/metrics", 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        if (res.result() == http::status::ok) ++scrapes_;
      } catch (const std::exception&) {
        // not listening yet
      }
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> scrapes_{0};
  std::thread thread_;
};

unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::string query_request(const std::string& sql, const lmc::ConnectionParams& c) {
  lmc::Json r = {{"id", 1}, {"action", "execute_query"}};
  r["params"] = {{"server", c.server},     {"database", c.database}, {"use_windows_auth", false},
                 {"username", c.username}, {"password", c.password}, {"query", sql}};
  return lmc::encode_wire(r);
}

using lmc::bench::load_average;

// The loop's own share, in this process where no other process's timing blurs it: a ping
// dispatched, and with records kept, its record completed and handed to the journal and the
// counters, as the connector does after each reply. Nanoseconds per request, median of rounds.
struct LoopShare {
  double off_ns = 0, on_ns = 0;
};
LoopShare loop_share(const std::filesystem::path& data) {
  constexpr int kRequests = 200000;
  constexpr int kRounds = 7;
  lmc::SQLServerExecutor db;
  const auto policy = std::make_shared<const lmc::SitePolicy>(
      lmc::SitePolicy::parse(R"({"audit": {"enabled": true, "include_query_text": true}})", "policy.json"));
  lmc::ConnectorTelemetry telemetry(std::make_unique<lmc::AuditJournal>(data / "audit.log"), &db);
  auto per_request = [&](bool on) {
    lmc::RequestDispatcher dispatcher(db, policy);
    dispatcher.keep_records(on);
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      lmc::Dispatch d = dispatcher.dispatch(R"({"action": "ping", "id": 1})", lmc::MessageKind::text);
      if (d.record) {
        d.record->reply_bytes = d.reply->size();
        d.record->duration = Clock::now() - d.record->started;
        telemetry.request_done(*d.record);
      }
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRequests;
  };
  std::vector<double> off, on;
  for (int r = 0; r < kRounds; ++r) {
    off.push_back(per_request(false));
    on.push_back(per_request(true));
  }
  telemetry.journal()->flush();
  return {median(off), median(on)};
}

// One figure of both connectors: wall clock and the connector's CPU time, per measurement.
struct Pair {
  std::vector<double> off, on, off_cpu, on_cpu;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") {
    return serve(argv[2], static_cast<unsigned short>(std::atoi(argv[3])));
  }
  const long rows = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 1000000L;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int pings = argc > 3 ? std::max(100, std::atoi(argv[3])) : 10000;
  constexpr int kPingRounds = 7;
  const auto database = lmc::bench::test_database("bench_telemetry_cost");
  if (!database) return 0;
  const auto data = std::filesystem::temp_directory_path() / ("lmc-bench-" + std::to_string(lmc::platform::current_pid()));
  const std::string sql = "SELECT i AS id, i * 0.1::float8 AS amount, CAST('customer ' || i AS varchar(20)) AS name "
                          "FROM generate_series(1, " + std::to_string(rows) + ") AS i";
  const std::string large = query_request(sql, *database);
  const std::string ping = R"({"action": "ping", "id": 1})";
  std::printf("%u cores (nproc), load %s before the run\n", std::thread::hardware_concurrency(),
              load_average().c_str());

  Pair ping_figures, large_figures;
  std::uintmax_t journal_bytes = 0;
  int scrapes = 0;
  try {
    asio::io_context io;
    const unsigned short metrics_port = free_port();
    Connector off(io, argv[0], data / "off", 0);
    Connector on(io, argv[0], data / "on", metrics_port);
    Scraper scraper(metrics_port);
    off.round_trip(query_request("SELECT 1 AS warm_up", *database));
    on.round_trip(query_request("SELECT 1 AS warm_up", *database));
    off.rate(ping, pings / 10);
    on.rate(ping, pings / 10);
    // Each measurement: the wall clock per request (ping: its inverse, the rate) and the
    // connector's CPU time per request.
    auto pings_of = [&](Connector& c, std::vector<double>& rates, std::vector<double>& cpu) {
      const double before = c.cpu_seconds();
      rates.push_back(c.rate(ping, pings));
      cpu.push_back((c.cpu_seconds() - before) / pings);
    };
    auto large_of = [&](Connector& c, std::vector<double>& times, std::vector<double>& cpu) {
      const double before = c.cpu_seconds();
      times.push_back(c.round_trip(large));
      cpu.push_back(c.cpu_seconds() - before);
    };
    // Taking turns, each going first every other time, so that the load of a shared machine
    // and what the one before left behind fall on both alike.
    for (int r = 0; r < kPingRounds; ++r) {
      if (r % 2 == 0) pings_of(off, ping_figures.off, ping_figures.off_cpu);
      pings_of(on, ping_figures.on, ping_figures.on_cpu);
      if (r % 2 == 1) pings_of(off, ping_figures.off, ping_figures.off_cpu);
    }
    for (int r = 0; r < runs; ++r) {
      if (r % 2 == 0) large_of(off, large_figures.off, large_figures.off_cpu);
      large_of(on, large_figures.on, large_figures.on_cpu);
      if (r % 2 == 1) large_of(off, large_figures.off, large_figures.off_cpu);
    }
    scrapes = scraper.scrapes();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    return 1;
  }
  std::error_code ec;
  journal_bytes = std::filesystem::file_size(data / "on" / "Lanternmoor" / "audit.log", ec);
  lmc::logger().set_level(spdlog::level::warn);
  const LoopShare share = loop_share(data);
  std::filesystem::remove_all(data, ec);

  const double ping_off = median(ping_figures.off), ping_on = median(ping_figures.on);
  const double ping_off_cpu = median(ping_figures.off_cpu), ping_on_cpu = median(ping_figures.on_cpu);
  const double large_off = median(large_figures.off), large_on = median(large_figures.on);
  const double large_off_cpu = median(large_figures.off_cpu), large_on_cpu = median(large_figures.on_cpu);
  std::printf("sequential ping round trips, median of %d x %d:\n", kPingRounds, pings);
  std::printf("  journal and metrics off: %8.0f requests/s (%.1f us each; connector CPU %.1f us)\n", ping_off,
              1e6 / ping_off, ping_off_cpu * 1e6);
  std::printf("  journal and metrics on:  %8.0f requests/s (%.1f us each; connector CPU %.1f us)\n", ping_on,
              1e6 / ping_on, ping_on_cpu * 1e6);
  std::printf("%ld-row execute_query, median of %d:\n", rows, runs);
  std::printf("  journal and metrics off: %.3f s (connector CPU %.3f s)\n", large_off, large_off_cpu);
  std::printf("  journal and metrics on:  %.3f s (connector CPU %.3f s)\n", large_on, large_on_cpu);
  std::printf("journal written: %ju bytes; /metrics scraped %d times; load %s after the run\n", journal_bytes, scrapes,
              load_average().c_str());
  std::printf("the loop's share per ping, in this process: %.0f ns without records, %.0f ns with the journal and "
              "counters (+%.0f ns; the journal's writer thread formats and writes the line apart from it)\n",
              share.off_ns, share.on_ns, share.on_ns - share.off_ns);
  std::printf("on / off, ping round trip:  %.3fx wall clock, %.3fx connector CPU (target: at most 1.05x)\n",
              ping_off / ping_on, ping_on_cpu / ping_off_cpu);
  std::printf("on / off, %ld-row query: %.3fx wall clock, %.3fx connector CPU (target: at most 1.05x)\n", rows,
              large_on / large_off, large_on_cpu / large_off_cpu);
  return 0;
}
