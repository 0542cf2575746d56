/*
 * Reads, writes and removes one start entry through the platform layer, with exceptions turned
 * into a false result because both functions are noexcept.
 */
#include "local_state/autostart.h"

#include <exception>
#include <stdexcept>

#include "app/constants.h"
#include "app/log.h"
#include "platform/autostart.h"
#include "platform/process.h"

namespace lmc {

bool is_autostart_enabled() noexcept {
  try {
    return platform::autostart_value_exists(REGISTRY_VALUE_NAME);
  } catch (...) {
    return false;
  }
}

bool set_autostart(bool enabled, std::optional<std::string> program_path) noexcept {
  try {
    if (enabled) {
      std::string exe_path = program_path.value_or(std::string());
      if (exe_path.empty()) exe_path = platform::current_executable_path().string();
      // Checked before the write, so an unknown path cannot leave an entry with an empty program
      // name.
      if (exe_path.empty()) throw std::runtime_error("the path of the running program cannot be determined");
      // The path in double quotes, so a space inside it does not split the command.
      platform::write_autostart_value(REGISTRY_VALUE_NAME, "\"" + exe_path + "\" --tray");
      // The log shows the bare path, without the quotes and the argument that the entry holds.
      log_info("Auto-start enabled: {}", exe_path);
    } else if (platform::delete_autostart_value(REGISTRY_VALUE_NAME)) {
      log_info("Auto-start disabled");
    }
    return true;
  } catch (const std::exception& e) {
    // Logging can throw as well, and an exception leaving a noexcept function would end the
    // process.
    try {
      log_error("Failed to set auto-start: {}", e.what());
    } catch (...) {
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace lmc
