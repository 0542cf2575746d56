#pragma once
// Whether a connector runs on this machine and how its connection stands, read from the PID
// file and the status record that it keeps; and the lock that allows one tray-mode connector
// per machine. No function here lets a failure out.
#include <cstdint>
#include <string_view>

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

// Cleans up stale files, then takes the machine lock MUTEX_NAME. False only when another
// process holds it; any other failure lets the start go on (true).
bool acquire_single_instance_lock() noexcept;
// The same under another lock name, so tests running side by side do not share one lock.
bool acquire_single_instance_lock(std::string_view lock_name) noexcept;
// Removes the PID file and the status record, then gives up the lock if it is held.
void release_single_instance_lock() noexcept;
void hide_console_window() noexcept;

}  // namespace lmc
