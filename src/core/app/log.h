#pragma once
// The process-wide log: "%Y-%m-%d %H:%M:%S - LEVEL - message" into connector.log and standard error.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <spdlog/spdlog.h>

namespace lmc {

// How far the log file may grow before it is rotated, and how many older files are kept
// beside it (connector.log.1 is the most recent of them).
struct LogRotation {
  std::uint64_t max_bytes = std::uint64_t{10} * 1024 * 1024;
  int keep = 5;
};

// A log file that cannot be written or rotated (a full disk, a folder that refuses renames) is
// reported on standard error at most once a minute, with the number of failures left unsaid
// since: every line fails alike, and a service manager keeps all that a service writes there.
struct LogFailureReport {
  static constexpr std::chrono::minutes interval{1};
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::string_view line)> write;  // empty: standard error
};

// Opens the log file (appending, owner-only) beside standard error, threshold INFO. Throws on
// failure.
void setup_logging(const std::filesystem::path& file, LogRotation rotation = {}, LogFailureReport report = {});

// The channel every part of the system logs to; before setup it writes to standard error only.
spdlog::logger& logger();

// Applies the line layout to a sink, for sinks added after set-up (tests add capturing sinks).
void apply_log_format(spdlog::sinks::sink& sink);

template <typename... Args>
void log_debug(spdlog::format_string_t<Args...> fmt, Args&&... args) { logger().debug(fmt, std::forward<Args>(args)...); }
template <typename... Args>
void log_info(spdlog::format_string_t<Args...> fmt, Args&&... args) { logger().info(fmt, std::forward<Args>(args)...); }
template <typename... Args>
void log_warning(spdlog::format_string_t<Args...> fmt, Args&&... args) { logger().warn(fmt, std::forward<Args>(args)...); }
template <typename... Args>
void log_error(spdlog::format_string_t<Args...> fmt, Args&&... args) { logger().error(fmt, std::forward<Args>(args)...); }

}  // namespace lmc
