#pragma once
// The connector's run as console mode and the service both start it: the configured server and
// token, and a host that keeps the link and answers with the SQL Server executor.
#include <memory>
#include <optional>
#include <string>

#include "cloud_link/connector_host.h"
#include "cloud_link/connector_settings.h"

namespace lmc {

struct ConfiguredLink {
  std::string server_url;
  std::string token;
  bool operator==(const ConfiguredLink&) const = default;
};

// The saved server URL and token; nullopt while the connector is not configured (or its token
// cannot be decrypted on this machine, which the load has logged).
std::optional<ConfiguredLink> configured_link();

// A host for that link, not started yet.
std::unique_ptr<ConnectorHost> make_connector_host(const ConfiguredLink& link, ConnectorSettings settings = {});

}  // namespace lmc
