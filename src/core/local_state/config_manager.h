#pragma once
// The configuration file connector_config.json: the server URL, the time of the last save and
// the connector token, which is stored only encrypted under this machine's token key.
#include <filesystem>
#include <string>

#include "app/json.h"
#include "local_state/credential_manager.h"

namespace lmc {

class ConfigManager {
 public:
  // Loads the file once; a file that cannot be used is logged and gives an empty configuration.
  ConfigManager();

  // The member's value, or `default_value` when the member is missing.
  Json get(const std::string& key, const Json& default_value = Json()) const;
  // Token and server URL both present and neither of them empty (text, null, false, zero,
  // empty array or object).
  bool is_configured() const;
  // Writes the members in their order, the token replaced by its encrypted form at the end,
  // then takes `config` as the configuration. Throws on every failure, leaving the file as it
  // was.
  void save_config(const Json& config);

  const Json& config() const { return config_; }
  // Why the file could not be used at load (its description, as logged); empty when it loaded
  // or did not exist.
  const std::string& load_error() const { return load_error_; }
  CredentialManager& cred_manager() { return cred_manager_; }

 private:
  Json _load_config();

  CredentialManager cred_manager_;
  std::filesystem::path config_file_;
  std::string load_error_;
  Json config_;
};

}  // namespace lmc
