#pragma once
#include <string>
#include <string_view>

namespace lmc {

// Console mode: runs the cloud connection on this thread until Ctrl+C. Returns the exit status.
int run_console();

// The nine-line block printed before the run, its last line ended.
std::string console_banner(std::string_view server_url);

}  // namespace lmc
