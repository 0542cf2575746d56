#include "app/constants.h"

#include <atomic>

#include "platform/files.h"
#include "platform/system.h"

namespace lmc {

std::string default_server_url() { return std::string("wss://") + LANTERNMOOR_CLOUD_HOST + "/ws/connector"; }

namespace {
std::atomic<bool> system_folder_only{false};
}  // namespace

void use_system_data_folder() noexcept { system_folder_only = true; }

std::filesystem::path app_data_dir() {
  if (system_folder_only) return platform::default_program_data_dir() / "Lanternmoor";
  return platform::environment_path("PROGRAMDATA").value_or(platform::default_program_data_dir()) / "Lanternmoor";
}

std::filesystem::path config_file() { return app_data_dir() / "connector_config.json"; }
std::filesystem::path log_file() { return app_data_dir() / "connector.log"; }
std::filesystem::path policy_file() { return app_data_dir() / "policy.json"; }

std::filesystem::path ensure_app_data_dir() {
  auto dir = app_data_dir();
  // It holds the key, the token and a log that quotes the database's own error texts.
  platform::create_directories_owner_only(dir);
  return dir;
}

}  // namespace lmc
