#include "cloud_link/service_probe.h"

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
using Outcome = ProbeStepResult::Outcome;

namespace {

constexpr std::uint16_t kNormalClosure = 1000;

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// replaced again: "a" to "aa" in "aba" gives "aabaa". An empty `what`, as with an empty token,
// would match at every position and never finish.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Which probe step an opening step belongs to: the tunnel is part of the TCP connection.
ProbeStep probe_step_of(OpenStep step) {
  switch (step) {
    case OpenStep::url: return ProbeStep::server_url;
    case OpenStep::resolve: return ProbeStep::resolve;
    case OpenStep::connect:
    case OpenStep::proxy_tunnel: return ProbeStep::connect;
    case OpenStep::tls: return ProbeStep::tls;
    case OpenStep::websocket_handshake:
    case OpenStep::opened: return ProbeStep::handshake;
  }
  return ProbeStep::handshake;
}

// The token step of a connection that the service ended within the settling time: only its
// close code tells a refused token apart (a "4001" in a reason or a port is no refusal).
// Kept out of the coroutine: GCC 12 warns falsely on such branches inside one.
ProbeStepResult ended_token_step(const StreamEnd& end, const std::string& description, bool& refused) {
  refused = end.close_code == AUTH_REFUSED_CLOSE_CODE;
  if (refused) return {ProbeStep::token, Outcome::failed, "refused by the service (" + description + ")"};
  return {ProbeStep::token, Outcome::failed, "the service ended the connection (" + description + ")"};
}

constexpr ProbeStep kOrder[] = {ProbeStep::server_url, ProbeStep::resolve, ProbeStep::connect,
                                ProbeStep::tls,        ProbeStep::handshake, ProbeStep::token};

struct Probe {
  std::string server_url;
  std::string token;
  ServiceProbeOptions options;
  ServiceProbeResult result;

  // The order matters. The full URL goes first, since it carries the token and would no longer
  // match once that part had become ***. The encoded form goes before the raw one: for the token %
  // the raw pass would turn %25 into ***25.
  std::string redact(std::string text) const {
    replace_all(text, build_auth_url(server_url, token), server_url);
    replace_all(text, percent_encode_query_value(token), "***");
    replace_all(text, token, "***");
    return text;
  }

  // Records every step before `failed` as passed (TLS as not applicable for ws://), then it.
  void passed_until(ProbeStep failed_step) {
    for (ProbeStep s : kOrder) {
      if (s == failed_step) return;
      if (s == ProbeStep::tls && !result.secure) {
        result.steps.push_back({s, Outcome::not_applicable, "ws:// URL, no TLS"});
      } else {
        result.steps.push_back({s, Outcome::passed, {}});
      }
    }
  }

  asio::awaitable<void> run() {
    std::string error;
    const auto target = parse_websocket_url(server_url, error);
    if (!target) {
      result.steps.push_back({ProbeStep::server_url, Outcome::failed, redact(error)});
      co_return;
    }
    result.host = target->host;
    result.port = target->port;
    result.secure = target->secure;

    WebSocketOptions ws;
    ws.open_timeout = options.open_timeout;
    ws.extra_ca_pem = options.extra_ca_pem;
    ws.proxy = options.proxy;
    ws.close_timeout = options.close_timeout;
    ws.offer_compression = result.compression_offered;
    OpenResult opened = co_await open_websocket(build_auth_url(server_url, token), std::move(ws));
    result.proxy = opened.proxy;
    result.compressed = opened.compressed;
    if (opened.outcome != OpenResult::Outcome::opened) {
      const ProbeStep failed = probe_step_of(opened.step);
      passed_until(failed);
      result.open_timed_out = opened.outcome == OpenResult::Outcome::timed_out;
      result.steps.push_back({failed, Outcome::failed,
                              opened.outcome == OpenResult::Outcome::timed_out ? "timed out" : redact(opened.error)});
      co_return;
    }
    passed_until(ProbeStep::token);

    // A refused token completes the handshake and is closed with 4001 right after it.
    auto connection = opened.connection;
    asio::steady_timer settle(co_await asio::this_coro::executor, options.settle_time);
    using namespace asio::experimental::awaitable_operators;
    co_await (connection->receive() || settle.async_wait(asio::use_awaitable));
    if (!connection->has_ended()) {
      result.steps.push_back({ProbeStep::token, Outcome::passed, {}});
      connection->close(kNormalClosure);
      while (!connection->has_ended()) {
        if (!co_await connection->receive()) break;
      }
      co_return;
    }
    result.steps.push_back(ended_token_step(connection->end(), redact(connection->end().description), result.token_refused));
  }
};

}  // namespace

bool ServiceProbeResult::accepted() const {
  const auto* last = find(ProbeStep::token);
  return last != nullptr && last->outcome == Outcome::passed;
}

const ProbeStepResult* ServiceProbeResult::find(ProbeStep step) const {
  for (const auto& s : steps) {
    if (s.step == step) return &s;
  }
  return nullptr;
}

ServiceProbeResult probe_service(std::string_view server_url, std::string_view connector_token,
                                 const ServiceProbeOptions& options) {
  Probe probe{std::string(server_url), std::string(connector_token), options, {}};
  // Settled before the coroutine: GCC 12 warns falsely on the choice inside one.
  const CompressionSetting compression = options.compression ? *options.compression : compression_setting_from_process();
  probe.result.compression_offered = compression.offer;
  probe.result.compression_warning = compression.warning;
  asio::io_context loop;
  std::exception_ptr failure;
  asio::co_spawn(loop, probe.run(), [&](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) {
    // Nothing in the steps throws by design; should something, it is this step's failure.
    std::string what = "unexpected failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = probe.redact(e.what());
    } catch (...) {
    }
    ProbeStep next = ProbeStep::server_url;
    if (!probe.result.steps.empty()) {
      for (std::size_t i = 0; i + 1 < std::size(kOrder); ++i) {
        if (kOrder[i] == probe.result.steps.back().step) next = kOrder[i + 1];
      }
    }
    probe.result.steps.push_back({next, Outcome::failed, what});
  }
  return std::move(probe.result);
}

}  // namespace lmc
