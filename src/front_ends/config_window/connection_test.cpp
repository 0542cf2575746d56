/*
 * Runs one service probe and reduces its result to a single verdict. The tests go from acceptance
 * to a refused token to an open timeout, so the earlier finding wins when several hold.
 */
#include "front_ends/config_window/connection_test.h"

#include <exception>

#include "cloud_link/service_probe.h"

namespace lmc {

namespace {

// Whole seconds read as seconds, other values as milliseconds: 10000 gives "10 seconds", 1500
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

}  // namespace

// The same look at the service as the connector's own check, told in the window's three outcomes.
ConnectionVerdict test_service_connection(const std::string& server_url, const std::string& token,
                                          const ConnectionTestTimes& times) {
  using Outcome = ConnectionVerdict::Outcome;
  ServiceProbeOptions options;
  options.open_timeout = times.open_timeout;
  options.settle_time = times.verdict_wait;
  options.close_timeout = times.close_timeout;
  try {
    const ServiceProbeResult result = probe_service(server_url, token, options);
    if (result.accepted()) return {Outcome::accepted, {}};
    // The last step tells how far the probe got; the empty case is split off because back() needs
    // at least one element.
    const std::string detail = result.steps.empty() ? "the connection test did not finish" : result.steps.back().detail;
    if (result.token_refused) return {Outcome::refused, detail};
    if (result.open_timed_out) return {Outcome::failed, "no answer from the server within " + seconds_text(times.open_timeout)};
    return {Outcome::failed, detail};
  } catch (const std::exception& e) {
    return {Outcome::failed, e.what()};
  }
}

}  // namespace lmc
