#pragma once
// Health and metrics over HTTP/1.1 for the site's monitoring, on the loop the connector runs on:
//   GET /healthz  200 "ok" while the link to the cloud service is up, else 503 with the reason
//   GET /metrics  the Prometheus text exposition format
// and 404 for anything else. Each answer is built from counters at hand, so a scrape never
// waits for a request under way. At most kMaxClients connections are served at once; further
// ones wait in the system's queue until one ends. A connection idle or slow for longer than
// kClientTimeout is closed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace lmc {

class ConnectorTelemetry;

class MetricsServer {
 public:
  static constexpr std::size_t kMaxClients = 8;
  static constexpr std::chrono::seconds kClientTimeout{10};

  // Listens on host:port (port 0: one the system picks) on `executor`'s loop. Throws
  // std::system_error when the address cannot be bound, naming it.
  MetricsServer(boost::asio::any_io_executor executor, const std::string& host, unsigned short port,
                std::shared_ptr<ConnectorTelemetry> telemetry);
  // Closes the listening socket and the connections; on the loop.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  unsigned short port() const;
  // Stops listening and ends the connections, so the loop can run out; on the loop.
  void close();

  // What the accepting loop and the connections share; it outlives the server while they end.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lmc
