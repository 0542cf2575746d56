#pragma once
// --check: what an administrator runs when the connector does not connect. One line per step,
// each with what to do when it fails; secrets are never printed.
#include <filesystem>
#include <iosfwd>
#include <string>

#include "cloud_link/service_probe.h"
#include "local_state/windows_service.h"

namespace lmc {

struct SelfCheckOptions {
  ServiceProbeOptions probe;
  std::string odbc_driver = "ODBC Driver 17 for SQL Server";
};

// The step about the connector's Windows service, where the system has a service manager.
struct WindowsServiceStep {
  bool passed = false;
  std::string text;
  std::string advice;  // may be empty
};
// `service_log`: the log the service writes, named in the advice when it does not run.
WindowsServiceStep windows_service_step(const ServiceLookup& lookup, const std::filesystem::path& service_log);

// Prints the steps on `out`; gives the exit status: 0 when every step passed, else 1.
int run_self_check(std::ostream& out, const SelfCheckOptions& options = {});

}  // namespace lmc
