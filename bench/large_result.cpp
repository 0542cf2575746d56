// A large result through the whole path, side by side with what it is measured against, in one
// run: a WebSocket peer (this program) asks a real connector (a child process running the
// connector on its own) for the rows with execute_query and waits for the whole reply; the same
// statement is then run by pyodbc's fetchall() + json.dumps and by a bare fetch into bound
// column arrays (bench_bare_fetch) through the same driver.
//
//   eval "$(scripts/test-services env)" && build/release/bench/bench_large_result [rows] [runs]
//
// Defaults: 1,000,000 rows of integer, float, text and boolean, 5 runs of each path, taking
// turns within each run, medians. The connector keeps the memory a large result leaves for the
// next request until requests stop for a while, and the requests of a run come seconds apart:
// a second connector that gives its memory back after every request shows what a request costs
// that comes after a pause.
// Two variants: the text column as varchar(20) (bound in row blocks) and as unbounded text
// (read in chunks). Memory: the connector's VmRSS when idle (connected, after one small request
// has loaded the driver) and its VmHWM over each request (reset before it through clear_refs);
// the bare fetch's VmRSS when connected and its VmHWM. What the request adds to the connector,
// less what the fetch adds to the bare program, is set against the reply's size. Prints the
// three ratios the connector is held to.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "database/sqlserver_executor.h"
#include "platform/process.h"
#include "bench_figures.h"
#include "connector_process.h"
#include "test_database.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

using lmc::bench::ConnectorProcess;
using lmc::bench::field;
using lmc::bench::median;
using lmc::bench::proc_status_kib;
using lmc::bench::request;
using lmc::bench::reset_peak;
using lmc::bench::round_trip;
using lmc::bench::run_and_capture;
using lmc::bench::serve;

using lmc::bench::Variant;

struct Figures {
  double connector_s = 0, cold_s = 0, none_s = 0, after_s = 0, pyodbc_s = 0, bare_s = 0;
  double reply_bytes = 0, idle_kib = 0, peak_kib = 0, bare_base_kib = 0, bare_peak_kib = 0;
};

// A connector in a process of its own and the peer's end of its connection.
struct ConnectorAndPeer {
  ConnectorAndPeer(asio::io_context& io, const char* self, const std::filesystem::path& data, bool cold)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        child(self, cold ? "--serve-cold" : "--serve",
              "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws/connector", data),
        ws(acceptor.accept()) {
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(0);
    ws.accept();
  }
  tcp::acceptor acceptor;
  ConnectorProcess child;
  Ws ws;
  beast::flat_buffer reply;
};

Figures measure(const char* self, const Variant& v, const lmc::ConnectionParams& conn, int runs,
                const std::filesystem::path& data) {
  Figures f;
  const std::string connection_string = lmc::SQLServerExecutor::_build_connection_string(conn);
  {
    asio::io_context io;
    ConnectorAndPeer warm(io, self, data, false);
    ConnectorAndPeer cold(io, self, data, true);
    const pid_t child = warm.child.pid();
    Ws& ws = warm.ws;
    beast::flat_buffer& reply = warm.reply;

    std::size_t bytes = 0;
    round_trip(ws, reply, request("SELECT 1 AS warm_up", "all", conn), bytes);
    round_trip(cold.ws, cold.reply, request("SELECT 1 AS warm_up", "all", conn), bytes);
    f.idle_kib = static_cast<double>(proc_status_kib(child, "VmRSS"));
    // The paths take turns within each run, so that the load of a shared machine falls on all
    // of them alike.
    std::vector<double> times, colds, nones, afters, peaks, py, bare, bare_bases, bare_peaks;
    for (int r = 0; r < runs; ++r) {
      reset_peak(child);
      times.push_back(round_trip(ws, reply, request(v.sql, "all", conn), bytes));
      peaks.push_back(static_cast<double>(proc_status_kib(child, "VmHWM")));
      f.reply_bytes = static_cast<double>(bytes);
      // The next request, once the large result has been let go: it must not pay for that.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      afters.push_back(round_trip(ws, reply, request("SELECT 1 AS next", "all", conn), bytes));
      colds.push_back(round_trip(cold.ws, cold.reply, request(v.sql, "all", conn), bytes));
      nones.push_back(round_trip(ws, reply, request(v.sql, "none", conn), bytes));
      const std::string p =
          run_and_capture({"/usr/bin/python3", LMC_BENCH_DIR "/pyodbc_fetch.py", connection_string, v.sql});
      py.push_back(field(p, "seconds"));
      const std::string b = run_and_capture({LMC_BARE_FETCH_EXE, connection_string, v.sql});
      bare.push_back(field(b, "seconds"));
      bare_bases.push_back(field(b, "base_kib"));
      bare_peaks.push_back(field(b, "peak_kib"));
    }
    f.connector_s = median(times);
    f.cold_s = median(colds);
    f.none_s = median(nones);
    f.after_s = median(afters);
    f.peak_kib = median(peaks);
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    cold.ws.close(websocket::close_code::normal, ec);
    f.pyodbc_s = median(py);
    f.bare_s = median(bare);
    f.bare_base_kib = median(bare_bases);
    f.bare_peak_kib = median(bare_peaks);
  }
  return f;
}

using lmc::bench::load_average;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2], false);
  if (argc == 3 && std::string(argv[1]) == "--serve-cold") return serve(argv[2], true);
  const long rows = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 1000000L;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const auto database = lmc::bench::test_database("bench_large_result");
  if (!database) return 0;

  if (std::system("/usr/bin/python3 -c 'import pyodbc' 2>/dev/null") != 0) {
    std::cerr << "bench_large_result: /usr/bin/python3 cannot import pyodbc; install python3-pyodbc "
                 "(scripts/install-deps does)\n";
    return 1;
  }
  const auto data = std::filesystem::temp_directory_path() / ("lmc-bench-" + std::to_string(lmc::platform::current_pid()));
  std::filesystem::create_directories(data);

  const auto variants = lmc::bench::large_result_variants(rows);
  std::printf("%ld rows (integer, float, text, boolean), median of %d runs; %u cores (nproc), load %s\n", rows, runs,
              std::thread::hardware_concurrency(), load_average().c_str());
  std::vector<Figures> all;
  std::error_code ec;
  try {
    for (const auto& v : variants) all.push_back(measure(argv[0], v, *database, runs, data));
  } catch (const std::exception& e) {
    std::filesystem::remove_all(data, ec);
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::filesystem::remove_all(data, ec);

  std::printf("\n%-44s", "");
  for (const auto& v : variants) std::printf("%22s", v.name);
  auto row = [&](const char* label, auto value) {
    std::printf("\n%-44s", label);
    for (const auto& f : all) std::printf("%22s", value(f).c_str());
  };
  auto fmt = [](const char* format, double x) {
    char b[64];
    std::snprintf(b, sizeof b, format, x);
    return std::string(b);
  };
  row("reply size", [&](const Figures& f) { return fmt("%.1f MB", f.reply_bytes / 1e6); });
  row("connector, request sent to reply received", [&](const Figures& f) { return fmt("%.3f s", f.connector_s); });
  row("connector, memory given back after each", [&](const Figures& f) { return fmt("%.3f s", f.cold_s); });
  row("connector, fetch \"none\"", [&](const Figures& f) { return fmt("%.3f s", f.none_s); });
  row("connector, small request 0.5 s after it", [&](const Figures& f) { return fmt("%.1f ms", f.after_s * 1000); });
  row("pyodbc fetchall + json.dumps", [&](const Figures& f) { return fmt("%.3f s", f.pyodbc_s); });
  row("bare fetch into bound arrays", [&](const Figures& f) { return fmt("%.3f s", f.bare_s); });
  row("connector idle RSS", [&](const Figures& f) { return fmt("%.1f MB", f.idle_kib / 1024); });
  row("connector peak (VmHWM) over the request", [&](const Figures& f) { return fmt("%.1f MB", f.peak_kib / 1024); });
  row("bare fetch RSS when connected", [&](const Figures& f) { return fmt("%.1f MB", f.bare_base_kib / 1024); });
  row("bare fetch peak (VmHWM)", [&](const Figures& f) { return fmt("%.1f MB", f.bare_peak_kib / 1024); });
  row("request adds: connector peak - idle", [&](const Figures& f) {
    return fmt("%.1f MB", (f.peak_kib - f.idle_kib) / 1024);
  });
  row("bare fetch's own: peak - connected", [&](const Figures& f) {
    return fmt("%.1f MB", (f.bare_peak_kib - f.bare_base_kib) / 1024);
  });
  std::printf("\n");
  row("1. pyodbc time / connector time (>= 3)", [&](const Figures& f) { return fmt("%.2fx", f.pyodbc_s / f.connector_s); });
  row("1'. the same, memory given back after each", [&](const Figures& f) {
    return fmt("%.2fx", f.pyodbc_s / f.cold_s);
  });
  row("2. connector time / bare fetch (<= 1.2)", [&](const Figures& f) { return fmt("%.2fx", f.connector_s / f.bare_s); });
  row("3. (request adds - bare's own) / reply (<= 2)", [&](const Figures& f) {
    const double added = (f.peak_kib - f.idle_kib) - (f.bare_peak_kib - f.bare_base_kib);
    return fmt("%.2fx", added * 1024 / f.reply_bytes);
  });
  std::printf("\nload at the end: %s\n", load_average().c_str());
  return 0;
}
