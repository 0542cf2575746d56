// Bulk inserts against the test database (scripts/test-services), two comparisons in one run.
//
// 1. Rows per second of execute_many through the executor, against the same rows written by one
//    execute_query each: the round trip per row that the array execution exists to avoid.
// 2. execute_many through the whole path against its floor: a WebSocket peer (this program)
//    sends the request to a real connector (a child process running the connector on its own)
//    and waits for the reply, beside bench_bare_insert, which inserts the same rows through the
//    same driver by one bare array-bound execution. Between them, to tell where a difference
//    lies: the same rows through the executor in this process (no WebSocket, no request to
//    parse), and the same request under an action the connector does not know (the wire
//    alone: transfer, parsing, a reply). The paths take turns, into a table emptied before
//    each, and the medians are set against each other.
//
//   eval "$(scripts/test-services env)" && build/release/bench/bench_bulk_insert [rows] [runs]
//
// Defaults for the second comparison: 100,000 rows of integer, float, varchar(20) and boolean,
// 5 runs of each path.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "wire/encoder.h"
#include "bench_figures.h"
#include "connector_process.h"
#include "test_database.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using lmc::bench::load_average;
using lmc::bench::field;
using lmc::bench::median;
using lmc::bench::run_and_capture;

constexpr int kRows = 10000;
// Must not exceed kRows, because the baseline takes its parameters from the first entries of the
// same rows array.
constexpr int kBaselineRows = 2000;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// --- 1. The executor: array execution against one query per row -----------------------------

void executor_rates(lmc::SQLServerExecutor& db, const lmc::ConnectionParams& conn, const std::string& table) {
  auto exec = [&](const std::string& sql) {
    const lmc::Json r = db.execute_query(conn, sql, nullptr, "none", false);
    if (!r["success"].get<bool>()) throw std::runtime_error(sql + " failed: " + r.dump());
  };
  exec("CREATE TABLE " + table + " (id integer, label varchar(32), half double precision)");
  const std::string insert = "INSERT INTO " + table + " VALUES (?, ?, ?)";

  lmc::Json rows = lmc::Json::array();
  for (int i = 0; i < kRows; ++i) rows.push_back({i, "row " + std::to_string(i), i * 0.5});

  std::vector<double> bulk;
  for (int round = 0; round < kRounds; ++round) {
    exec("TRUNCATE " + table);
    const auto start = Clock::now();
    const lmc::Json r = db.execute_many(conn, insert, rows, false);
    bulk.push_back(seconds_since(start));
    if (!r["success"].get<bool>()) throw std::runtime_error("execute_many failed: " + r.dump());
  }
  const double bulk_rate = kRows / median(bulk);

  exec("TRUNCATE " + table);
  const auto start = Clock::now();
  for (int i = 0; i < kBaselineRows; ++i) {
    const lmc::Json r = db.execute_query(conn, insert, rows[static_cast<std::size_t>(i)], "none", false);
    if (!r["success"].get<bool>()) throw std::runtime_error("execute_query failed: " + r.dump());
  }
  const double single_rate = kBaselineRows / seconds_since(start);

  std::printf("execute_many, %d rows (median of %d): %10.0f rows/s\n", kRows, kRounds, bulk_rate);
  std::printf("execute_query, one per row (%d rows):  %10.0f rows/s (baseline)\n", kBaselineRows, single_rate);
  std::printf("bulk / baseline: %.1fx\n", bulk_rate / single_rate);
  exec("DROP TABLE " + table);
}

// --- 2. The whole path against the bare array-bound insert -----------------------------------

// A connector in a process of its own and the peer's end of its connection.
struct ConnectorAndPeer {
  ConnectorAndPeer(asio::io_context& io, const char* self, const std::filesystem::path& data)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        child(self, "--serve", "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws/connector", data),
        ws(acceptor.accept()) {
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.accept();
  }
  tcp::acceptor acceptor;
  lmc::bench::ConnectorProcess child;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer reply;
};

// Seconds from sending the request to having the whole reply, which must be a success (or,
// with `refused`, a failure).
double round_trip(ConnectorAndPeer& peer, const std::string& text, bool refused = false) {
  peer.reply.clear();
  const auto start = Clock::now();
  peer.ws.text(true);
  peer.ws.write(asio::buffer(text));
  peer.ws.read(peer.reply);
  const double took = seconds_since(start);
  const std::string got = beast::buffers_to_string(peer.reply.cdata());
  const char* expected =
      refused ? R"({"id": 1, "response": {"success": false)" : R"({"id": 1, "response": {"success": true)";
  if (!got.starts_with(expected)) {
    throw std::runtime_error("the connector answered: " + got.substr(0, 400));
  }
  return took;
}

// The rows that bench_bare_insert inserts: row i is (i, i * 0.5, "customer i", i even).
lmc::Json floor_rows(long rows) {
  lmc::Json values = lmc::Json::array();
  for (long i = 0; i < rows; ++i) {
    values.push_back({i, static_cast<double>(i) * 0.5, "customer " + std::to_string(i), i % 2 == 0});
  }
  return values;
}

std::string insert_into(const std::string& table) { return "INSERT INTO " + table + " VALUES (?, ?, ?, ?)"; }

std::string many_request(const std::string& table, const lmc::Json& rows, const lmc::ConnectionParams& c,
                         const char* action = "execute_many") {
  lmc::Json r = {{"id", 1}, {"action", action}};
  r["params"] = {{"server", c.server},     {"database", c.database}, {"use_windows_auth", false},
                 {"username", c.username}, {"password", c.password}, {"query", insert_into(table)},
                 {"rows", rows}};
  return lmc::encode_wire(r);
}

void whole_path_against_floor(const char* self, lmc::SQLServerExecutor& db, const lmc::ConnectionParams& conn,
                              const std::string& table, long rows, int runs) {
  auto exec = [&](const std::string& sql) {
    lmc::Json r = db.execute_query(conn, sql, nullptr, "all", false);
    if (!r["success"].get<bool>()) throw std::runtime_error(sql + " failed: " + r.dump());
    return r;
  };
  // Both paths must have written every row, and the same rows.
  auto check_written = [&](const char* path) {
    const lmc::Json r =
        exec("SELECT count(*), sum(id), count(DISTINCT name), sum(CASE WHEN active THEN 1 ELSE 0 END) FROM " + table);
    const lmc::Json& row = r["data"][0];
    const long long n = rows;
    if (row[0].get<long long>() != n || row[1].get<long long>() != n * (n - 1) / 2 || row[2].get<long long>() != n ||
        row[3].get<long long>() != (n + 1) / 2) {
      throw std::runtime_error(std::string(path) + " wrote other rows than asked: " + row.dump());
    }
  };
  exec("CREATE TABLE " + table + " (id integer, amount double precision, name varchar(20), active boolean)");
  const lmc::Json values = floor_rows(rows);
  const std::string request = many_request(table, values, conn);
  // The same request under an action that the connector does not know: read, parsed, answered
  // by a failure, no database reached. What the wire costs alone.
  const std::string unknown = many_request(table, values, conn, "bench_unknown_action");
  const std::string connection_string = lmc::SQLServerExecutor::_build_connection_string(conn);
  const auto data =
      std::filesystem::temp_directory_path() / ("lmc-bench-" + std::to_string(lmc::platform::current_pid()));
  std::filesystem::create_directories(data);

  std::vector<double> whole, executor, bare, connect, wire;
  {
    asio::io_context io;
    ConnectorAndPeer peer(io, self, data);
    // A first request loads the driver into the connector, as one before it in service would have.
    exec("TRUNCATE " + table);
    round_trip(peer, many_request(table, floor_rows(10), conn));
    std::printf("\nexecute_many of %ld rows (%.1f MB request), median of %d alternating runs; %u cores, load %s\n",
                rows, static_cast<double>(request.size()) / 1e6, runs, std::thread::hardware_concurrency(),
                load_average().c_str());
    for (int r = 0; r < runs; ++r) {
      // The paths take turns, the first of them rotating, so that the load of a shared machine
      // falls on all alike. The executor alone, in this process, tells what the wire adds
      // (transfer, request parsing, the reply) from what the executor adds to the driver
      // (connecting, laying the rows out, closing).
      for (int turn = 0; turn < 3; ++turn) {
        exec("TRUNCATE " + table);
        switch ((turn + r) % 3) {
          case 0:
            whole.push_back(round_trip(peer, request));
            check_written("the connector");
            wire.push_back(round_trip(peer, unknown, true));
            break;
          case 1: {
            const auto start = Clock::now();
            const lmc::Json done = db.execute_many(conn, insert_into(table), values, false);
            executor.push_back(seconds_since(start));
            if (!done["success"].get<bool>()) throw std::runtime_error("execute_many failed: " + done.dump());
            check_written("the executor");
            break;
          }
          default: {
            const std::string b =
                run_and_capture({LMC_BARE_INSERT_EXE, connection_string, table, std::to_string(rows)});
            bare.push_back(field(b, "seconds"));
            connect.push_back(field(b, "connect_seconds"));
            check_written("the bare insert");
          }
        }
      }
    }
    beast::error_code ec;
    peer.ws.close(websocket::close_code::normal, ec);
  }
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  exec("DROP TABLE " + table);

  const double w = median(whole), x = median(executor), b = median(bare), c = median(connect), u = median(wire);
  auto line = [](const char* label, double seconds, const std::vector<double>& runs_of) {
    std::printf("%-52s %.3f s", label, seconds);
    if (!runs_of.empty()) {
      std::printf("  (runs:");
      for (double t : runs_of) std::printf(" %.3f", t);
      std::printf(")");
    }
    std::printf("\n");
  };
  line("whole path, request sent to reply received", w, whole);
  line("  the same request refused (unknown action): wire", u, wire);
  line("execute_many through the executor, in this process", x, executor);
  line("bare array-bound insert, execute to commit", b, bare);
  line("  bare insert's connect, not in its time", c, {});
  std::printf("%-52s %.2fx\n", "whole path / bare insert (<= 1.3)", w / b);
  std::printf("%-52s %.2fx\n", "whole path / (bare insert + its connect)", w / (b + c));
  std::printf("%-52s %.3f s\n", "whole path - executor (the wire's part)", w - x);
  std::printf("%-52s %.3f s\n", "executor - bare insert (the executor's part)", x - b);
  std::printf("load at the end: %s\n", load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return lmc::bench::serve(argv[2], false);
  const long rows = argc > 1 ? std::max(10L, std::atol(argv[1])) : 100000L;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const auto database = lmc::bench::test_database("bench_bulk_insert");
  if (!database) return 0;
  lmc::SQLServerExecutor db;
  const std::string table = "bench_bulk_" + std::to_string(::getpid());
  try {
    executor_rates(db, *database, table);
    whole_path_against_floor(argv[0], db, *database, table + "_floor", rows, runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_bulk_insert: %s\n", e.what());
    return 1;
  }
  return 0;
}
