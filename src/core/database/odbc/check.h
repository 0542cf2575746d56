#pragma once
// The one path by which ODBC return codes are judged (this folder only).
#include <string>

#include "database/odbc/odbc.h"
#include "database/odbc/odbc_api.h"

namespace lmc::odbc {

// Every diagnostic record of the handle as "[SQLSTATE] (native) message", joined by "; ".
// `sqlstate` and `native` receive those of the first record.
std::string diagnostic_text(SQLSMALLINT handle_type, SQLHANDLE handle, std::string* sqlstate = nullptr,
                            long* native = nullptr);

// The driver's diagnostic as an exception; `call` names the ODBC function when the driver left
// no record to tell what happened.
[[noreturn]] void raise(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, const char* call);

// Success, success with information and "no data" pass; everything else throws Error.
inline void check(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, const char* call) {
  if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return;
  raise(rc, handle_type, handle, call);
}

}  // namespace lmc::odbc
