/*
 * Turns the saved configuration into a server URL and token and builds an unstarted host from
 * them; the caller tests configured_link for nullopt before passing its value on.
 */
#include "connector_service/connector_run.h"

#include "app/json.h"
#include "database/sqlserver_executor.h"
#include "local_state/config_manager.h"

namespace lmc {

namespace {
// dump() would leave a string in its JSON quotes, so only other types go through it: a number 42
// becomes "42".
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }
}  // namespace

std::optional<ConfiguredLink> configured_link() {
  const ConfigManager config;
  if (!config.is_configured()) return std::nullopt;
  return ConfiguredLink{text_of(config.get("server_url")), text_of(config.get("connector_token"))};
}

std::unique_ptr<ConnectorHost> make_connector_host(const ConfiguredLink& link, ConnectorSettings settings) {
  return std::make_unique<ConnectorHost>(link.server_url, link.token, std::move(settings),
                                         std::make_unique<SQLServerExecutor>());
}

}  // namespace lmc
