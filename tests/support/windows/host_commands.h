#pragma once
// Runs a program of the host system from a Windows test under Wine. CreateProcessW on a Unix
// binary starts it as a Unix process and gives no handle to wait on, so the script runs in the
// host's /bin/sh with its output in a file, and the test polls for the file that says it has
// ended. Wine maps the host's root to drive Z:, which is how the two sides share the files.
#include <chrono>
#include <string>

namespace lmc::test {

struct HostResult {
  bool finished = false;  // false: not started, or still running when the time was up
  int exit_code = -1;
  std::string out;  // standard output and standard error
};

// Whether the host's shell is reachable (this runs under Wine, with the host's root on Z:).
bool host_reachable();

// Runs `script` in the host's /bin/sh, inheriting this process's host environment (DISPLAY).
HostResult run_host(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(20));

// `text` between single quotes for the shell.
std::string shell_quote(const std::string& text);

}  // namespace lmc::test
