#include "cloud_link/metrics_server.h"

#include <list>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/log.h"
#include "cloud_link/telemetry.h"

namespace lmc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

http::response<http::string_body> answer(const ConnectorTelemetry& telemetry, const http::request_header<>& req) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  std::string_view path(req.target().data(), req.target().size());
  path = path.substr(0, path.find('?'));
  if (req.method() == http::verb::get && path == "/healthz") {
    const Health health = telemetry.health();
    res.result(health.up ? http::status::ok : http::status::service_unavailable);
    res.body() = health.reason + "\n";
  } else if (req.method() == http::verb::get && path == "/metrics") {
    res.result(http::status::ok);
    res.set(http::field::content_type, kExpositionType);
    res.body() = telemetry.exposition();
  } else {
    res.result(http::status::not_found);
    res.body() = "not found\n";
  }
  res.prepare_payload();
  return res;
}

}  // namespace

struct MetricsServer::State {
  State(asio::any_io_executor ex, std::shared_ptr<ConnectorTelemetry> t)
      : executor(ex), acceptor(ex), slot_free(ex), telemetry(std::move(t)) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  asio::steady_timer slot_free;  // woken when a connection ends
  std::shared_ptr<ConnectorTelemetry> telemetry;
  std::list<std::weak_ptr<beast::tcp_stream>> clients;
  bool closed = false;

  std::size_t active() {
    clients.remove_if([](const auto& c) { return c.expired(); });
    return clients.size();
  }
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<ConnectorTelemetry> telemetry, std::shared_ptr<beast::tcp_stream> stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    stream->expires_after(MetricsServer::kClientTimeout);
    auto [read_failed, read] = co_await http::async_read(*stream, buffer, parser, use_tuple);
    (void)read;
    if (read_failed) break;
    const auto& req = parser.get();
    auto res = answer(*telemetry, req);
    res.keep_alive(req.keep_alive());
    auto [write_failed, written] = co_await http::async_write(*stream, res, use_tuple);
    (void)written;
    if (write_failed || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<MetricsServer::State> s) {
  while (!s->closed) {
    if (s->active() >= MetricsServer::kMaxClients) {
      s->slot_free.expires_at(asio::steady_timer::time_point::max());
      co_await s->slot_free.async_wait(use_tuple);
      continue;
    }
    auto [failed, socket] = co_await s->acceptor.async_accept(use_tuple);
    if (s->closed) break;
    if (failed) {
      // Out of descriptors, or a connection reset before it was taken: try again shortly.
      s->slot_free.expires_after(std::chrono::milliseconds(100));
      co_await s->slot_free.async_wait(use_tuple);
      continue;
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    s->clients.push_back(stream);
    asio::co_spawn(s->executor, serve(s->telemetry, std::move(stream)), [s](const std::exception_ptr&) {
      s->slot_free.cancel();
    });
  }
}

}  // namespace

MetricsServer::MetricsServer(asio::any_io_executor executor, const std::string& host, unsigned short port,
                             std::shared_ptr<ConnectorTelemetry> telemetry)
    : state_(std::make_shared<State>(executor, std::move(telemetry))) {
  const std::string where = host + ":" + std::to_string(port);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) throw std::system_error(ec, "health and metrics address " + where);
  const tcp::endpoint endpoint(address, port);
  tcp::acceptor& a = state_->acceptor;
  // Not on Windows, where the option would let another program take the port over.
#ifndef _WIN32
  const bool reuse = true;
#else
  const bool reuse = false;
#endif
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(reuse), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    asio::co_spawn(executor, accept_loop(state_), [](const std::exception_ptr&) {});
    return;
  }
  throw std::system_error(ec, "cannot listen for health and metrics on " + where);
}

MetricsServer::~MetricsServer() { close(); }

unsigned short MetricsServer::port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

void MetricsServer::close() {
  State& s = *state_;
  if (s.closed) return;
  s.closed = true;
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
  s.slot_free.cancel();
  for (const auto& client : s.clients) {
    if (auto stream = client.lock()) stream->close();
  }
}

}  // namespace lmc
