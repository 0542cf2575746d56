#pragma once
// Constants shared by both programs.
#include <filesystem>
#include <string>
#include <string_view>

namespace lmc {

// The program's version (the project's, from the build), defined in version.cpp alone so that a
// program of another version differs from this one by that one object.
extern const std::string_view VERSION;
inline constexpr std::string_view APP_NAME = "Lanternmoor Connector";
inline constexpr std::string_view MUTEX_NAME = "Global\\LanternmoorConnectorMutex";
inline constexpr std::string_view REGISTRY_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view REGISTRY_VALUE_NAME = "LanternmoorConnector";
// The Windows service: its key name (sc, net start) and what the Services console shows.
inline constexpr std::string_view SERVICE_NAME = "LanternmoorConnector";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Lanternmoor Connector";
inline constexpr std::string_view LOG_CHANNEL = "lanternmoor-connector";

// wss URL of the cloud service on the host chosen at build time.
std::string default_server_url();

// The data directory: `Lanternmoor` inside $PROGRAMDATA, or inside the platform's
// machine-wide state folder when that variable is not set. Worked out anew at each call.
std::filesystem::path app_data_dir();
// From now on the data directory is inside the platform's machine-wide state folder whatever
// PROGRAMDATA says: a service's environment is not the one its administrator configured in.
void use_system_data_folder() noexcept;
std::filesystem::path config_file();
std::filesystem::path log_file();
// The site's own limits on what the cloud service may do (optional; written by the site).
std::filesystem::path policy_file();

// Creates the data directory with its parents, the directory itself open to its owner only;
// throws std::filesystem::filesystem_error.
std::filesystem::path ensure_app_data_dir();

}  // namespace lmc
