#pragma once
// The PID file and status record through which other processes learn whether a connector
// runs and is connected. Written by the running connector; read by instance_status.
#include <filesystem>
#include <string_view>

namespace lmc {

struct StatusPaths {
  std::filesystem::path pid_file;     // connector.pid
  std::filesystem::path status_file;  // connector.status
};

// Worked out anew at each call from the data directory.
StatusPaths status_paths();

// Best effort: every failure is ignored, without a log line.
void write_pid_file() noexcept;
// {"status": ..., "pid": ..., "timestamp": ..., "version": ...} on one line, no line end.
void write_status_file(std::string_view status) noexcept;

}  // namespace lmc
