#pragma once
// One look at the cloud service, step by step, the way the connector dials it: the server URL,
// name resolution, the TCP connection (through the proxy that applies), TLS with the same
// verification, the WebSocket handshake with the token, and then whether the service keeps the
// connection open or refuses the token (close code 4001) within a short settling time.
//
// Blocking: runs an event loop of its own on the calling thread. No text in the result holds
// the token or a proxy password.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_link/compression_setting.h"
#include "cloud_link/http_proxy.h"

namespace lmc {

enum class ProbeStep { server_url, resolve, connect, tls, handshake, token };

struct ProbeStepResult {
  enum class Outcome { passed, failed, not_applicable };
  ProbeStep step;
  Outcome outcome = Outcome::failed;
  // Why it failed (the failure's description), or a short remark on a step that passed or
  // did not apply.
  std::string detail;
};

struct ServiceProbeResult {
  // The steps in order, up to the first that failed; the steps after it were not tried.
  std::vector<ProbeStepResult> steps;
  std::string host;   // from the server URL, when it parsed
  std::string port;
  bool secure = false;
  std::string proxy;  // the proxy's display form; empty when the connection is direct
  // The service closed the connection with its code for a refused token.
  bool token_refused = false;
  // Opening the connection ran past `open_timeout`.
  bool open_timed_out = false;
  // Whether the handshake offered per-message compression, and whether the service took it up
  // (known once the handshake passed); why the setting was not understood, if it was not.
  bool compression_offered = false;
  bool compressed = false;
  std::string compression_warning;

  // Every step passed (or did not apply): the service accepted the token.
  bool accepted() const;
  // The result of that step, when it was tried.
  const ProbeStepResult* find(ProbeStep step) const;
};

struct ServiceProbeOptions {
  // Bounds resolution, connection, tunnel, TLS and handshake together.
  std::chrono::milliseconds open_timeout{std::chrono::seconds(15)};
  // How long an opened connection must stay open to count as accepted.
  std::chrono::milliseconds settle_time{std::chrono::seconds(2)};
  // How long the closing handshake of an accepted connection may take.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  std::string extra_ca_pem;  // trusted beside the system store, as for the connector
  std::optional<ProxyEnvironment> proxy;  // nullopt: this process's environment
  std::optional<CompressionSetting> compression;  // nullopt: this process's LMC_COMPRESSION
};

ServiceProbeResult probe_service(std::string_view server_url, std::string_view connector_token,
                                 const ServiceProbeOptions& options = {});

}  // namespace lmc
