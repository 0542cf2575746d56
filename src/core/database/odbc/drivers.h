#pragma once
// The ODBC drivers that the driver manager knows by name (on POSIX: the odbcinst.ini it reads).
#include <string>
#include <vector>

#include "database/odbc/odbc.h"

namespace lmc::odbc {

// Every registered driver's name, in the driver manager's order. Throws odbc::Error when the
// driver manager cannot be asked.
std::vector<std::string> registered_drivers(Environment& env = *Environment::shared());

}  // namespace lmc::odbc
