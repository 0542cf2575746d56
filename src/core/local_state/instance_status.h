#pragma once
// Whether a connector runs on this machine and how its connection stands, read from the PID
// file and the status record that it keeps; and the lock that allows one tray-mode connector
// per machine. No function here lets a failure out.
#include <cstdint>
#include <string_view>

#include "app/constants.h"
#include "app/json.h"

namespace lmc {

void remove_pid_file() noexcept;
void remove_status_file() noexcept;
// The status record as an object; an empty object when it is missing or unreadable.
Json read_status_file() noexcept;
bool is_process_running(std::int64_t pid) noexcept;
// Removes the PID file, then the status record, when the PID file names no running process
// or cannot be read.
void cleanup_stale_files() noexcept;

// {"running", "connected", "status"} and, while a connector runs, "version" and "timestamp".
Json get_connector_status() noexcept;
bool is_connector_running() noexcept;
bool is_connector_connected() noexcept;

// The one tray-mode connector of the machine. Cleans up stale files, then takes the machine
// lock of that name (another name lets tests run side by side). Its end removes the PID file
// and the status record, then gives the lock up; a refused lock leaves both files alone, for
// they are the running connector's.
class InstanceLock {
 public:
  explicit InstanceLock(std::string_view lock_name = MUTEX_NAME) noexcept;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // False only when another process holds the lock: a lock that cannot be taken at all does
  // not keep the connector from starting.
  bool acquired() const { return acquired_; }

 private:
  bool acquired_ = true;
  bool held_ = false;  // this owner holds the machine lock and gives it up
};

void hide_console_window() noexcept;

}  // namespace lmc
