#include "front_ends/config_window/connection_test.h"

#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud_link/auth_url.h"
#include "cloud_link/websocket_client.h"

namespace lmc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint16_t kNormalClosure = 1000;

// Reads until the connection has ended; what the service sends meanwhile is not ours to serve.
// Named locals throughout: GCC 12 mishandles temporaries of a co_await expression.
asio::awaitable<void> until_ended(std::shared_ptr<WebSocketConnection> connection) {
  for (;;) {
    auto next = connection->receive();
    const std::optional<IncomingMessage> message = co_await std::move(next);
    if (!message) co_return;
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

asio::awaitable<ConnectionVerdict> probe(std::string url, ConnectionTestTimes times) {
  using Outcome = ConnectionVerdict::Outcome;
  WebSocketOptions options;
  options.open_timeout = times.open_timeout;
  options.close_timeout = times.close_timeout;
  auto opening = open_websocket(std::move(url), options);
  OpenResult opened = co_await std::move(opening);
  if (opened.outcome == OpenResult::Outcome::timed_out) {
    co_return ConnectionVerdict{Outcome::failed, "no answer from the server within " + seconds_text(times.open_timeout)};
  }
  if (opened.outcome != OpenResult::Outcome::opened) co_return ConnectionVerdict{Outcome::failed, opened.error};

  auto connection = opened.connection;
  auto reading = until_ended(connection);
  auto waiting = pause(times.verdict_wait);
  auto first = std::move(reading) || std::move(waiting);
  co_await std::move(first);
  if (connection->has_ended()) {
    const StreamEnd& end = connection->end();
    if (end.close_code == AUTH_REFUSED_CLOSE_CODE) co_return ConnectionVerdict{Outcome::refused, end.description};
    co_return ConnectionVerdict{Outcome::failed, "the server ended the connection: " + end.description};
  }
  // Kept open through the wait: the service took the token. Leave it the way a client should.
  connection->close(kNormalClosure);
  auto closing = until_ended(connection);
  co_await std::move(closing);
  co_return ConnectionVerdict{Outcome::accepted, {}};
}

}  // namespace

ConnectionVerdict test_service_connection(const std::string& server_url, const std::string& token,
                                          const ConnectionTestTimes& times) {
  asio::io_context loop;
  ConnectionVerdict verdict{ConnectionVerdict::Outcome::failed, "the connection test did not finish"};
  asio::co_spawn(loop, probe(build_auth_url(server_url, token), times),
                 [&](std::exception_ptr failure, ConnectionVerdict result) {
                   if (!failure) {
                     verdict = std::move(result);
                     return;
                   }
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     verdict.error = e.what();
                   } catch (...) {
                     verdict.error = "unexpected failure";
                   }
                 });
  loop.run();
  return verdict;
}

}  // namespace lmc
