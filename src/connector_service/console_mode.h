#pragma once

namespace lmc {

// Console mode: runs the cloud connection on this thread until Ctrl+C. Returns the exit status.
int run_console();

}  // namespace lmc
