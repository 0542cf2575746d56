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
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/log.h"
#include "wire/encoder.h"
#include "cloud_link/connector.h"
#include "database/sqlserver_executor.h"
#include "platform/process.h"
#include "bench_figures.h"
#include "test_database.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

using lmc::bench::median;
long proc_status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// Resets the peak resident size of the process to its current size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string run_and_capture(const std::vector<std::string>& args) {
  std::string command;
  for (const auto& a : args) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += quoted + "' ";
  }
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// "key=value" from a result line of the helper programs.
double field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  // Thrown, not exited: the connectors in their own processes are stopped on the way out.
  if (at == std::string::npos) throw std::runtime_error("unexpected output: " + line);
  return std::atof(line.c_str() + at + key.size() + 1);
}

struct Variant {
  const char* name;
  std::string sql;
};

struct Figures {
  double connector_s = 0, cold_s = 0, none_s = 0, after_s = 0, pyodbc_s = 0, bare_s = 0;
  double reply_bytes = 0, idle_kib = 0, peak_kib = 0, bare_base_kib = 0, bare_peak_kib = 0;
};

// The connector in a process of its own, so that its memory is measured alone.
class ConnectorProcess {
 public:
  ConnectorProcess(const char* self, const std::string& url, const std::filesystem::path& data, bool cold) {
    ::setenv("PROGRAMDATA", data.c_str(), 1);
    std::vector<std::string> args = {self, cold ? "--serve-cold" : "--serve", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the connector process");
    }
  }
  ~ConnectorProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// cold: memory is given back after every request, so that each request starts as the first
// after a pause does, with none of the previous request's memory to reuse.
int serve(const std::string& url, bool cold) {
  lmc::logger().set_level(spdlog::level::warn);
  // The peer does not read while the other paths run between requests: no keep-alive pings
  // that it could not answer in time.
  lmc::ConnectorSettings settings;
  settings.ping_interval = 3600;
  if (cold) settings.give_back_memory_after = 0;
  lmc::SQLServerExecutor database;
  lmc::LanternmoorConnector connector(url, "bench-token", settings, database);
  asio::io_context io;
  asio::co_spawn(io, connector.run(), asio::detached);
  io.run();
  return 0;
}

std::string request(const std::string& sql, const char* fetch, const lmc::ConnectionParams& c) {
  lmc::Json r = {{"id", 1}, {"action", "execute_query"}};
  r["params"] = {{"server", c.server},     {"database", c.database}, {"use_windows_auth", false},
                 {"username", c.username}, {"password", c.password}, {"query", sql},
                 {"fetch", fetch}};
  return lmc::encode_wire(r);
}

// One request through the connector: seconds from sending it to having the whole reply. The
// peer reads every reply into the one buffer of its connection, as a server's session does,
// so that the time is the connector's and the transfer's, not the peer's growing of a fresh
// buffer (its first large reply still grows it).
double round_trip(Ws& ws, beast::flat_buffer& reply, const std::string& text, std::size_t& reply_bytes) {
  reply.clear();
  const auto start = Clock::now();
  ws.text(true);
  ws.write(asio::buffer(text));
  ws.read(reply);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string_view got(static_cast<const char*>(reply.cdata().data()), reply.size());
  if (!got.starts_with(R"({"id": 1, "response": {"success": true)")) {
    throw std::runtime_error("the connector answered: " + std::string(got.substr(0, 400)));
  }
  reply_bytes = reply.size();
  return took;
}

// A connector in a process of its own and the peer's end of its connection.
struct ConnectorAndPeer {
  ConnectorAndPeer(asio::io_context& io, const char* self, const std::filesystem::path& data, bool cold)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        child(self, "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws/connector", data, cold),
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

  const std::string from = " FROM generate_series(1, " + std::to_string(rows) + ") AS i";
  const std::string values = "SELECT i AS id, i * 0.1::float8 AS amount, ";
  const Variant variants[] = {
      {"varchar(20)", values + "CAST('customer ' || i AS varchar(20)) AS name, (i % 2 = 0) AS active" + from},
      {"text", values + "CAST('customer ' || i AS text) AS name, (i % 2 = 0) AS active" + from},
  };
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
