// Per-message compression on the cloud link, with against without, in one run: this program
// plays the cloud service for real connectors (each a child process on its own), asks them for
// the 1,000,000 rows of bench_large_result with execute_query and waits for each whole reply,
// on plain loopback and through the link shaper at 100 and at 20 Mbit/s with a 20 ms round trip.
//
//   eval "$(scripts/test-services env)" && build/release/bench/bench_compression [--quick] [rows] [runs] [runs_at_20]
//
// Defaults: 1,000,000 rows, 3 runs on loopback and at 100 Mbit/s, 1 at 20 Mbit/s (a reply sent
// uncompressed takes 20 s there); --quick: 100,000 rows, one run of each. The paths take turns
// within each run, the first of them changing from run to run; medians.
//
// Compression is what the peer offers (its permessage-deflate server_enable) and what the
// connector is told through LMC_COMPRESSION=on|off; every run says whether it was negotiated.
// Bytes on the wire are what the shaper relays from the connector: frames as sent, compressed
// or not. CPU: utime + stime of the connector's process over the request. Memory: the
// connector's VmHWM over the request (reset before it) less its VmRSS when idle, less what a
// bare fetch of the same rows adds to its own process, set against the uncompressed reply, as
// in bench_large_result. The peer compresses every message it sends when compression is
// negotiated. Last, sequential pings on loopback without compression and with it, the peer
// compressing every message and, as the connector does, only those of 1 KiB or more.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "database/sqlserver_executor.h"
#include "platform/process.h"
#include "bench_figures.h"
#include "connector_process.h"
#include "link_shaper.h"
#include "test_database.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using lmc::bench::ConnectorProcess;
using lmc::bench::LinkShaper;
using lmc::bench::median;

constexpr double kFast = 100e6;
constexpr double kSlow = 20e6;
constexpr std::chrono::microseconds kRoundTrip = 20ms;
// Sequential pings: rounds taking turns, round trips in each.
constexpr int kPingRounds = 31;
constexpr int kPings = 2000;

struct Sample {
  double seconds = 0, wire_bytes = 0, cpu_s = 0, peak_kib = 0, reply_bytes = 0;
};

// One cloud link: a connector in its own process and this side of its connection, on plain
// loopback or through a shaper of its own.
class Link {
 public:
  // peer_threshold: the peer sends messages smaller than this as they are (0: compresses all).
  Link(asio::io_context& io, const char* self, const std::filesystem::path& data, bool compression, bool shaped,
       std::size_t peer_threshold = 0)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        shaper_(shaped ? std::make_unique<LinkShaper>(acceptor_.local_endpoint().port(), kFast, kRoundTrip) : nullptr),
        child_(self, "--serve",
               "ws://127.0.0.1:" + std::to_string(shaper_ ? shaper_->port() : acceptor_.local_endpoint().port()) +
                   "/ws/connector",
               data, {{"LMC_COMPRESSION", compression ? "on" : "off"}}),
        ws_(acceptor_.accept()) {
    websocket::permessage_deflate offer;
    offer.server_enable = compression;
    offer.msg_size_threshold = peer_threshold;
    ws_.set_option(offer);
    // The answer to the connector's handshake names the extension only when both sides agreed.
    ws_.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
      negotiated_ = std::string(res[http::field::sec_websocket_extensions]).find("permessage-deflate") !=
                    std::string::npos;
    }));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.read_message_max(0);
    ws_.accept();
  }
  ~Link() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  bool negotiated() const { return negotiated_; }
  pid_t pid() const { return child_.pid(); }
  LinkShaper* shaper() { return shaper_.get(); }

  Sample run(const std::string& text) {
    const pid_t pid = child_.pid();
    lmc::bench::reset_peak(pid);
    const double cpu = lmc::bench::cpu_seconds(pid);
    const double wire = shaper_ ? static_cast<double>(shaper_->bytes_to_target()) : 0;
    Sample s;
    std::size_t bytes = 0;
    s.seconds = lmc::bench::round_trip(ws_, reply_, text, bytes);
    s.reply_bytes = static_cast<double>(bytes);
    s.wire_bytes = shaper_ ? static_cast<double>(shaper_->bytes_to_target()) - wire : 0;
    s.peak_kib = static_cast<double>(lmc::bench::proc_status_kib(pid, "VmHWM"));
    // What the connector does once the reply is out (letting its buffers go) is the request's too.
    std::this_thread::sleep_for(100ms);
    s.cpu_s = lmc::bench::cpu_seconds(pid) - cpu;
    return s;
  }

  // Sequential round trips per second.
  double rate(const std::string& text, int count) {
    ws_.text(true);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      ws_.write(asio::buffer(text));
      ws_.read(reply_);
      reply_.consume(reply_.size());
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  tcp::acceptor acceptor_;
  std::unique_ptr<LinkShaper> shaper_;
  ConnectorProcess child_;
  Ws ws_;
  beast::flat_buffer reply_;
  bool negotiated_ = false;
};

using lmc::bench::Variant;

// Index 0: without compression, 1: with.
using Series = std::array<std::vector<Sample>, 2>;
struct Figures {
  Series loopback, fast, slow;
  double idle_kib[2] = {}, shaped_idle_kib[2] = {};
  bool negotiated[2] = {}, shaped_negotiated[2] = {};
  double bare_s = 0, bare_base_kib = 0, bare_peak_kib = 0;
};

double median_of(const std::vector<Sample>& v, double Sample::*field) {
  std::vector<double> x;
  for (const auto& s : v) x.push_back(s.*field);
  return x.empty() ? 0 : median(x);
}

const char* kMode[2] = {"without", "with"};

void print_run(const char* variant, int run, const char* link, int mode, bool negotiated, const Sample& s) {
  std::printf("  %-11s run %d  %-18s %-7s negotiated: %-3s %8.3f s  reply %.1f MB", variant, run + 1, link, kMode[mode],
              negotiated ? "yes" : "no", s.seconds, s.reply_bytes / 1e6);
  if (s.wire_bytes > 0) std::printf(", %.1f MB on the wire", s.wire_bytes / 1e6);
  std::printf("\n");
  std::fflush(stdout);
}

Figures measure(const char* self, const Variant& v, const lmc::ConnectionParams& conn, int runs, int slow_runs,
                const std::filesystem::path& data) {
  Figures f;
  const std::string connection_string = lmc::SQLServerExecutor::_build_connection_string(conn);
  const std::string query = lmc::bench::request(v.sql, "all", conn);
  const std::string warm_up = lmc::bench::request("SELECT 1 AS warm_up", "all", conn);
  asio::io_context io;
  std::unique_ptr<Link> direct[2], shaped[2];
  for (int m = 0; m < 2; ++m) {
    direct[m] = std::make_unique<Link>(io, self, data, m == 1, false);
    shaped[m] = std::make_unique<Link>(io, self, data, m == 1, true);
    direct[m]->run(warm_up);
    shaped[m]->run(warm_up);
    f.idle_kib[m] = static_cast<double>(lmc::bench::proc_status_kib(direct[m]->pid(), "VmRSS"));
    f.shaped_idle_kib[m] = static_cast<double>(lmc::bench::proc_status_kib(shaped[m]->pid(), "VmRSS"));
    f.negotiated[m] = direct[m]->negotiated();
    f.shaped_negotiated[m] = shaped[m]->negotiated();
  }
  std::vector<double> bare, bare_bases, bare_peaks;
  const char* fast_name = "100 Mbit/s, 20 ms";
  const char* slow_name = "20 Mbit/s, 20 ms";
  for (int r = 0; r < runs; ++r) {
    const int order[2] = {r % 2, 1 - r % 2};
    for (int m : order) {
      f.loopback[m].push_back(direct[m]->run(query));
      print_run(v.name, r, "loopback", m, direct[m]->negotiated(), f.loopback[m].back());
    }
    for (int m : order) {
      f.fast[m].push_back(shaped[m]->run(query));
      print_run(v.name, r, fast_name, m, shaped[m]->negotiated(), f.fast[m].back());
    }
    const std::string b = lmc::bench::run_and_capture({LMC_BARE_FETCH_EXE, connection_string, v.sql});
    bare.push_back(lmc::bench::field(b, "seconds"));
    bare_bases.push_back(lmc::bench::field(b, "base_kib"));
    bare_peaks.push_back(lmc::bench::field(b, "peak_kib"));
  }
  for (auto& s : shaped) s->shaper()->set_link(kSlow, kRoundTrip);
  for (int r = 0; r < slow_runs; ++r) {
    const int order[2] = {r % 2, 1 - r % 2};
    for (int m : order) {
      f.slow[m].push_back(shaped[m]->run(query));
      print_run(v.name, r, slow_name, m, shaped[m]->negotiated(), f.slow[m].back());
    }
  }
  f.bare_s = median(bare);
  f.bare_base_kib = median(bare_bases);
  f.bare_peak_kib = median(bare_peaks);
  return f;
}

// 0: without compression; 1: with, the peer compressing every message; 2: with, the peer
// sending those under 1 KiB as they are, as the connector does its replies. What 1 costs
// beyond 2 is the peer's own deflating and the connector's inflating of each ping.
struct Pings {
  static constexpr int kLinks = 3;
  double rate[kLinks] = {};
  double cpu_per_ping[kLinks] = {};  // the connector's, over all rounds
  bool negotiated[kLinks] = {};
};

Pings measure_pings(const char* self, const std::filesystem::path& data, int count, int rounds) {
  Pings p;
  asio::io_context io;
  Link off(io, self, data, false, false);
  Link all(io, self, data, true, false);
  Link large(io, self, data, true, false, 1024);
  Link* links[Pings::kLinks] = {&off, &all, &large};
  const std::string ping = R"({"action": "ping", "id": 1})";
  std::vector<double> rates[Pings::kLinks];
  double cpu[Pings::kLinks] = {};
  for (auto* l : links) l->rate(ping, std::max(1, count / 10));
  // Short rounds in turn: a shared machine's load changes from second to second.
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < Pings::kLinks; ++i) {
      const int m = (r + i) % Pings::kLinks;
      const double before = lmc::bench::cpu_seconds(links[m]->pid());
      rates[m].push_back(links[m]->rate(ping, count));
      cpu[m] += lmc::bench::cpu_seconds(links[m]->pid()) - before;
    }
  }
  for (int m = 0; m < Pings::kLinks; ++m) {
    p.rate[m] = median(rates[m]);
    p.cpu_per_ping[m] = cpu[m] / (static_cast<double>(rounds) * count);
    p.negotiated[m] = links[m]->negotiated();
  }
  return p;
}

std::string figure(const char* format, double x) {
  char b[64];
  std::snprintf(b, sizeof b, format, x);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return lmc::bench::serve(argv[2], false);
  bool quick = false;
  std::vector<long> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--quick") {
      quick = true;
    } else {
      numbers.push_back(std::atol(argv[i]));
    }
  }
  auto number = [&](std::size_t i, long otherwise) { return i < numbers.size() ? numbers[i] : otherwise; };
  const long rows = std::max(1000L, number(0, quick ? 100000 : 1000000));
  const int runs = static_cast<int>(std::max(1L, number(1, quick ? 1 : 3)));
  const int slow_runs = static_cast<int>(std::max(0L, number(2, 1)));
  const auto database = lmc::bench::test_database("bench_compression");
  if (!database) return 0;

  std::printf("%ld rows (integer, float, text, boolean), median of %d runs (%d at 20 Mbit/s); %u cores (nproc), load %s\n",
              rows, runs, slow_runs, std::thread::hardware_concurrency(), lmc::bench::load_average().c_str());
  std::printf("%s\n", lmc::bench::describe(lmc::bench::calibrate_shaper(kFast, kRoundTrip, 8'000'000)).c_str());
  std::printf("%s\n", lmc::bench::describe(lmc::bench::calibrate_shaper(kSlow, kRoundTrip, 2'500'000)).c_str());
  std::printf("(token bucket of %zu KiB per direction, reads of at most %zu KiB)\n", LinkShaper::kBucketBytes / 1024,
              LinkShaper::kChunkBytes / 1024);
  std::fflush(stdout);

  const auto data =
      std::filesystem::temp_directory_path() / ("lmc-bench-" + std::to_string(lmc::platform::current_pid()));
  std::filesystem::create_directories(data);
  const auto variants = lmc::bench::large_result_variants(rows);
  std::vector<Figures> all;
  Pings pings;
  std::error_code ec;
  try {
    for (const auto& v : variants) all.push_back(measure(argv[0], v, *database, runs, slow_runs, data));
    pings = measure_pings(argv[0], data, kPings, kPingRounds);
  } catch (const std::exception& e) {
    std::filesystem::remove_all(data, ec);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::filesystem::remove_all(data, ec);

  // Columns: without, with and their ratio, for each text kind.
  std::printf("\n%-52s", "");
  for (const auto& v : variants) std::printf("%36s", v.name);
  std::printf("\n%-52s", "");
  for (std::size_t i = 0; i < std::size(variants); ++i) std::printf("%12s%12s%12s", "without", "with", "ratio");
  using Cell = std::function<std::string(const Figures&, int)>;
  auto row = [&](const char* label, const Cell& value, const Cell& ratio) {
    std::printf("\n%-52s", label);
    for (const auto& f : all) std::printf("%12s%12s%12s", value(f, 0).c_str(), value(f, 1).c_str(), ratio(f, 0).c_str());
  };
  auto yes_no = [](bool a, bool b) { return std::string(a && b ? "yes" : !a && !b ? "no" : "mixed"); };
  auto none = [](const Figures&, int) { return std::string(); };
  auto med = [](const std::vector<Sample>& v, double Sample::*field) { return median_of(v, field); };
  // with / without, or without / with
  auto ratio_of = [&](Series Figures::*series, double Sample::*field, bool speedup) {
    return [=](const Figures& f, int) {
      const double off = med((f.*series)[0], field), on = med((f.*series)[1], field);
      if (off <= 0 || on <= 0) return std::string("-");
      return figure("%.2fx", speedup ? off / on : on / off);
    };
  };
  auto seconds_of = [&](Series Figures::*series, double Sample::*field) {
    return [=](const Figures& f, int m) {
      return (f.*series)[m].empty() ? std::string("-") : figure("%.3f s", med((f.*series)[m], field));
    };
  };
  // What the request adds to the connector, less what the fetch adds to a bare program, against the reply.
  auto added = [](const Figures& f, const std::vector<Sample>& s, double idle_kib) {
    const double bare_own = f.bare_peak_kib - f.bare_base_kib;
    return ((median_of(s, &Sample::peak_kib) - idle_kib) - bare_own) * 1024;
  };
  auto reply_bytes = [](const Figures& f) { return median_of(f.loopback[0], &Sample::reply_bytes); };

  row("compression negotiated (loopback, shaped)",
      [&](const Figures& f, int m) { return yes_no(f.negotiated[m], f.shaped_negotiated[m]); }, none);
  row("reply, inflated", [&](const Figures& f, int m) { return figure("%.1f MB", med(f.loopback[m], &Sample::reply_bytes) / 1e6); },
      ratio_of(&Figures::loopback, &Sample::reply_bytes, false));
  row("1. bytes on the wire, with/without (<= 0.25)",
      [&](const Figures& f, int m) { return figure("%.1f MB", med(f.fast[m], &Sample::wire_bytes) / 1e6); },
      ratio_of(&Figures::fast, &Sample::wire_bytes, false));
  row("2. 100 Mbit/s, 20 ms: without/with (>= 3)", seconds_of(&Figures::fast, &Sample::seconds),
      ratio_of(&Figures::fast, &Sample::seconds, true));
  row("2'. 20 Mbit/s, 20 ms: without/with", seconds_of(&Figures::slow, &Sample::seconds),
      ratio_of(&Figures::slow, &Sample::seconds, true));
  row("3. loopback: with/without (<= 1.3)", seconds_of(&Figures::loopback, &Sample::seconds),
      ratio_of(&Figures::loopback, &Sample::seconds, false));
  row("4. connector CPU, loopback: with/without", seconds_of(&Figures::loopback, &Sample::cpu_s),
      ratio_of(&Figures::loopback, &Sample::cpu_s, false));
  row("4. connector CPU, 100 Mbit/s: with/without", seconds_of(&Figures::fast, &Sample::cpu_s),
      ratio_of(&Figures::fast, &Sample::cpu_s, false));
  row("   connector peak - idle, loopback",
      [&](const Figures& f, int m) {
        return figure("%.1f MB", (med(f.loopback[m], &Sample::peak_kib) - f.idle_kib[m]) / 1024);
      },
      none);
  row("   bare fetch's own: peak - connected",
      [&](const Figures& f, int) { return figure("%.1f MB", (f.bare_peak_kib - f.bare_base_kib) / 1024); }, none);
  row("4. (adds - bare's own) / reply, loopback (<= 2)",
      [&](const Figures& f, int m) { return figure("%.2fx", added(f, f.loopback[m], f.idle_kib[m]) / reply_bytes(f)); },
      none);
  row("   the same at 100 Mbit/s",
      [&](const Figures& f, int m) {
        return figure("%.2fx", added(f, f.fast[m], f.shaped_idle_kib[m]) / reply_bytes(f));
      },
      none);
  std::printf("\n\n5. sequential pings on loopback, median of %d x %d (<= 1.05):\n", kPingRounds, kPings);
  const char* ping_link[Pings::kLinks] = {"without compression", "with, the peer compressing every message",
                                          "with, the peer sending messages under 1 KiB as they are"};
  for (int m = 0; m < Pings::kLinks; ++m) {
    std::printf("   %-58s %6.1f us (%.3fx), connector CPU %5.1f us (%.3fx)  negotiated: %s\n", ping_link[m],
                1e6 / pings.rate[m], pings.rate[0] / pings.rate[m], 1e6 * pings.cpu_per_ping[m],
                pings.cpu_per_ping[m] / pings.cpu_per_ping[0], pings.negotiated[m] ? "yes" : "no");
  }
  std::printf("load at the end: %s\n", lmc::bench::load_average().c_str());
  return 0;
}
