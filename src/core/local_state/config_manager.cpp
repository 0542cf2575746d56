/*
 * Keeps the configuration in memory as a JSON object, read once at construction and replaced after
 * a successful save. In memory the token is plain text, on disk it is encrypted: loading adds the
 * plain member, and saving swaps it for a newly encrypted one. A file that fails to load gives an
 * empty object and a recorded reason, whereas a failed save throws to the caller.
 */
#include "local_state/config_manager.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "app/constants.h"
#include "app/json_truth.h"
#include "app/log.h"
#include "local_state/ascii_json.h"
#include "platform/files.h"

namespace lmc {
namespace {

constexpr const char* kToken = "connector_token";
constexpr const char* kEncryptedToken = "connector_token_encrypted";

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  std::ostringstream s;
  // An empty file sets the failure flag on s, not on in, so it returns empty text and is then
  // rejected by the JSON parser.
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the news.
std::string describe(const Json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

// _load_config uses cred_manager_, config_file_ and load_error_, and members are initialised in
// the order of their declaration, so config_ must stay declared after them.
ConfigManager::ConfigManager() : config_file_(config_file()), config_(_load_config()) {}

Json ConfigManager::_load_config() {
  std::error_code ec;
  if (!std::filesystem::exists(config_file_, ec)) return Json::object();
  try {
    const std::string text = read_text(config_file_);
    Json config;
    try {
      config = Json::parse(text);
    } catch (const Json::exception& e) {
      throw std::runtime_error(describe(e));
    }
    if (!config.is_object()) throw std::runtime_error("the configuration file holds no JSON object");
    const auto encrypted = config.find(kEncryptedToken);
    // A null or empty encrypted member is passed over and the rest loads without a token. One that
    // cannot be decrypted throws, and then the whole configuration is dropped, the server URL
    // included.
    if (encrypted != config.end() && is_truthy(*encrypted)) {
      if (!encrypted->is_string()) throw std::runtime_error("connector_token_encrypted is not text");
      config[kToken] = cred_manager_.decrypt(encrypted->get_ref<const std::string&>());
    }
    return config;
  } catch (const std::exception& e) {
    log_error("Failed to load config: {}", e.what());
    load_error_ = e.what();
    return Json::object();
  }
}

Json ConfigManager::get(const std::string& key, const Json& default_value) const {
  const auto it = config_.find(key);
  return it != config_.end() ? *it : default_value;
}

bool ConfigManager::is_configured() const {
  const auto token = config_.find(kToken);
  const auto url = config_.find("server_url");
  return token != config_.end() && url != config_.end() && is_truthy(*token) && is_truthy(*url);
}

void ConfigManager::save_config(const Json& config) {
  if (!config.is_object()) throw std::invalid_argument("the configuration must be a JSON object");
  ensure_app_data_dir();
  // The changes go to a copy, because the caller's object, with its plain token, becomes the
  // configuration in memory below.
  Json stored = config;
  const auto token = stored.find(kToken);
  // Without a plain token, an encrypted member already in the object is written back unchanged.
  if (token != stored.end()) {
    if (!token->is_string()) throw std::invalid_argument("connector_token must be text");
    std::string encrypted = cred_manager_.encrypt(token->get_ref<const std::string&>());
    stored.erase(kToken);
    stored.erase(kEncryptedToken);  // the fresh token goes last
    stored[kEncryptedToken] = std::move(encrypted);
  }
  // Windows text-file line ends, pure ASCII; replaced whole so a reader never meets half a file.
  platform::write_file_atomically(config_file_, ascii_json_indented(stored, 2, "\r\n"),
                                  platform::FileAccess::owner_only);
  // Reached only after the file is written, so a failed encryption or write leaves the old
  // configuration in memory too.
  config_ = config;
  log_info("Configuration saved");
}

}  // namespace lmc
