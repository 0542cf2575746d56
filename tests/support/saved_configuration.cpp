/*
 * Writes a token, a server URL and a constant time through ConfigManager, so a test can begin with
 * a stored configuration.
 */
#include "support/saved_configuration.h"

#include "local_state/config_manager.h"

namespace lmc::test {

void save_configuration(const std::string& server_url, const std::string& token) {
  ConfigManager config;
  Json members = Json::object();
  members["connector_token"] = token;
  members["server_url"] = server_url;
  members["configured_at"] = "2026-12-21T10:00:00";
  config.save_config(members);
}

}  // namespace lmc::test
