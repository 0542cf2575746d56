#pragma once
// The ODBC C API, for the .cpp files of this folder only: the public headers of the layer keep
// handles opaque so that nothing above it depends on the driver manager's headers.
#ifdef _WIN32
#include "platform/windows/windows_api.h"  // the Windows ODBC headers need its types first
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the wide-character ODBC API must be UTF-16");
