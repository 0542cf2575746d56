#pragma once
#include <chrono>
#include <string>

namespace lmc {

// Local date and time as ISO 8601 without zone ("2026-12-20T20:40:21.123456");
// the fraction is left out when the microseconds are zero.
std::string format_local_timestamp(std::chrono::system_clock::time_point when);
std::string local_timestamp_now();

}  // namespace lmc
