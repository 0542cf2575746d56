#pragma once
// --check: what an administrator runs when the connector does not connect. One line per step,
// each with what to do when it fails; secrets are never printed.
#include <iosfwd>
#include <string>

#include "cloud_link/service_probe.h"

namespace lmc {

struct SelfCheckOptions {
  ServiceProbeOptions probe;
  std::string odbc_driver = "ODBC Driver 17 for SQL Server";
};

// Prints the steps on `out`; gives the exit status: 0 when every step passed, else 1.
int run_self_check(std::ostream& out, const SelfCheckOptions& options = {});

}  // namespace lmc
