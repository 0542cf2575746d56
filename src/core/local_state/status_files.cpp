#include "local_state/status_files.h"

#include <string>

#include "app/constants.h"
#include "app/json.h"
#include "app/local_time.h"
#include "platform/files.h"
#include "platform/process.h"
#include "wire/encoder.h"

namespace lmc {

StatusPaths status_paths() {
  const auto dir = app_data_dir();
  return {dir / "connector.pid", dir / "connector.status"};
}

void write_pid_file() noexcept {
  try {
    ensure_app_data_dir();
    platform::write_file_atomically(status_paths().pid_file, std::to_string(platform::current_pid()));
  } catch (...) {
    // The PID file is best effort: readers then see no connector.
  }
}

void write_status_file(std::string_view status) noexcept {
  try {
    ensure_app_data_dir();
    Json record = Json::object();
    record["status"] = std::string(status);
    record["pid"] = platform::current_pid();
    record["timestamp"] = local_timestamp_now();
    record["version"] = std::string(VERSION);
    platform::write_file_atomically(status_paths().status_file, encode_wire(record));
  } catch (...) {
    // Best effort as well: readers then see an older state or none.
  }
}

}  // namespace lmc
