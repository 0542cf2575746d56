// Round trip of sequential `ping` requests through the whole connector (WebSocket client,
// request dispatch, reply encoding) against a bare Beast echo server, measured in the same run
// by the same loop: write one request, read one reply, over loopback.
//
//   bench_ping_roundtrip [round_trips] [request_kib]
//
// round_trips: per measurement (default 10000). request_kib: pads each request with a member of
// that size (default 0), the way a bulk insert arrives; the bare server then answers each with
// a short text of its own instead of the echo, as the connector does.
//
// Prints requests per second of both and their ratio (the target is at most 1.5 for pings).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "cloud_link/connector.h"
#include "database/sqlserver_executor.h"
#include "platform/process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

std::string make_request(std::size_t pad_bytes) {
  if (pad_bytes == 0) return R"({"action": "ping", "id": 1})";
  return R"({"action": "ping", "id": 1, "pad": ")" + std::string(pad_bytes, 'p') + "\"}";
}
constexpr std::size_t kEchoedBytesAtMost = 64;
const std::string kShortAnswer = R"({"id": 1, "response": {"success": true, "pong": true}})";

// The loop shared by both measurements; answers round trips per second.
double measure(Ws& ws, int round_trips, const std::string& request) {
  beast::flat_buffer reply;
  ws.text(true);
  const auto start = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    ws.write(asio::buffer(request));
    ws.read(reply);
    reply.consume(reply.size());
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  return round_trips / took.count();
}

tcp::acceptor listen_on_loopback(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a;
}

void no_delay(Ws& ws) { ws.next_layer().set_option(tcp::no_delay(true)); }

// The baseline: a bare echo server on a thread of its own, and a client stream to it.
class EchoServer {
 public:
  EchoServer() : acceptor_(listen_on_loopback(io_)) {
    thread_ = std::thread([this] {
      try {
        Ws ws(acceptor_.accept());
        no_delay(ws);
        ws.accept();
        beast::flat_buffer buffer;
        ws.read_message_max(0);
        for (;;) {
          ws.read(buffer);
          ws.text(ws.got_text());
          if (buffer.size() <= kEchoedBytesAtMost) {
            ws.write(buffer.data());
          } else {
            ws.write(asio::buffer(kShortAnswer));
          }
          buffer.consume(buffer.size());
        }
      } catch (const std::exception&) {
        // the client went away
      }
    });
  }
  ~EchoServer() { thread_.join(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void start_run(asio::io_context& io, lmc::LanternmoorConnector& connector, asio::cancellation_signal& cancel) {
  asio::co_spawn(io, connector.run(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
}

}  // namespace

int main(int argc, char** argv) {
  const int round_trips = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10000;
  const std::size_t request_kib = argc > 2 ? static_cast<std::size_t>(std::max(0, std::atoi(argv[2]))) : 0;
  const std::string request = make_request(request_kib * 1024);
  constexpr int kRounds = 5;

  // The connector writes its PID file and status record; keep them out of the machine's folder.
  const auto data = std::filesystem::temp_directory_path() / ("lmc-bench-" + std::to_string(lmc::platform::current_pid()));
  std::filesystem::create_directories(data);
  ::setenv("PROGRAMDATA", data.c_str(), 1);

  asio::io_context client_io;

  // Baseline connection.
  EchoServer echo;
  Ws echo_client(client_io);
  echo_client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), echo.port()));
  no_delay(echo_client);
  echo_client.handshake("127.0.0.1", "/");

  // The connector dials us; we play the service.
  asio::io_context service_io;
  tcp::acceptor service = listen_on_loopback(service_io);
  const std::string url = "ws://127.0.0.1:" + std::to_string(service.local_endpoint().port()) + "/ws/connector";
  lmc::SQLServerExecutor database;
  lmc::LanternmoorConnector connector(url, "bench-token", {}, database);
  asio::io_context connector_io;
  asio::cancellation_signal cancel;
  start_run(connector_io, connector, cancel);
  std::thread connector_thread([&] { connector_io.run(); });
  Ws service_side(service.accept());
  no_delay(service_side);
  service_side.accept();

  measure(echo_client, std::max(1, round_trips / 10), request);  // warm-up
  measure(service_side, std::max(1, round_trips / 10), request);
  std::vector<double> echo_rates;
  std::vector<double> connector_rates;
  for (int r = 0; r < kRounds; ++r) {
    echo_rates.push_back(measure(echo_client, round_trips, request));
    connector_rates.push_back(measure(service_side, round_trips, request));
  }
  std::sort(echo_rates.begin(), echo_rates.end());
  std::sort(connector_rates.begin(), connector_rates.end());
  const double echo_rate = echo_rates[kRounds / 2];
  const double connector_rate = connector_rates[kRounds / 2];

  connector.stop();
  beast::error_code ec;
  service_side.close(websocket::close_code::normal, ec);
  echo_client.close(websocket::close_code::normal, ec);
  asio::post(connector_io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  connector_io.stop();
  connector_thread.join();
  std::filesystem::remove_all(data, ec);

  const double ratio = echo_rate / connector_rate;
  std::cout << "sequential ping round trips over loopback, median of " << kRounds << " x " << round_trips
            << ", requests of " << request.size() << " bytes\n"
            << "  bare echo server:  " << static_cast<long>(echo_rate) << " requests/s ("
            << 1e6 / echo_rate << " us each)\n"
            << "  connector (ping):  " << static_cast<long>(connector_rate) << " requests/s ("
            << 1e6 / connector_rate << " us each)\n"
            << "  connector / echo round trip: " << ratio << "x (target: at most 1.5x)\n";
  return 0;
}
