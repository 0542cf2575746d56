#pragma once
// The ODBC C API, for the .cpp files of this folder only: the public headers of the layer keep
// handles opaque so that nothing above it depends on the driver manager's headers.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the wide-character ODBC API must be UTF-16");
